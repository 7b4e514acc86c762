#pragma once

#include "ctl/ctl_options.h"

namespace kelvane {

// kelvanectl reload: check, then take the listeners, keys, streams and
// control socket from the daemon on the control socket (see
// control/takeover.h), start the new daemon from the checked configuration
// with them, watch it until it serves or fails, and report. Ends the process:
// 0 when the new daemon serves, 1 when the old one goes on, the start's codes
// for a configuration that fails the check, 4 when no daemon answers.
[[noreturn]] void runReload(const CtlCommand& command);

}  // namespace kelvane
