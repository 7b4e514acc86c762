#pragma once

namespace kelvane {

// Does what a start does short of switching users and listening, on the file
// that optConfig names or the first found where a start looks: reads,
// preprocesses and decodes it, loads every certificate, key and CA (asking for
// pass phrases as a start does), builds every TLS side with its custom text
// and looks the user and group up, printing the start's status lines. Warns
// besides about what a start accepts but that means less than it seems. Ends
// the process with the start's status where a start would end; returns when a
// start would get past loading, with appConfig loaded.
void runCheck();

}  // namespace kelvane
