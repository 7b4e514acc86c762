#pragma once

#include <string_view>

namespace kelvane {

// Sends `state` ("READY=1", "STOPPING=1", ...) to the service manager as one
// datagram on the socket that NOTIFY_SOCKET names (a path, or "@" for an
// abstract name). Does nothing when the variable is unset; a failure is
// ignored, as a manager that is gone has nothing to learn.
void sdNotify(std::string_view state);

}  // namespace kelvane
