#pragma once

#include "ctl/ctl_options.h"

namespace kelvane {

// The commands that talk to a running daemon over its control socket. Each
// prints status lines on standard error (what status shows goes to standard
// output) and ends the process: 0 on success, 1 when the daemon refused or
// failed, 3 when the configuration cannot be read, 4 when no daemon answers.
[[noreturn]] void runStatus(const CtlCommand& command);
[[noreturn]] void runStop(const CtlCommand& command);
[[noreturn]] void runDrain(const CtlCommand& command);

}  // namespace kelvane
