#pragma once

#include "config/records.h"

namespace kelvane {

// Runs the tunnels of `config` until SIGINT, SIGTERM or SIGQUIT, then prints
// "\n" and ends the process with status 0. Never returns. Runs an event loop
// per usable core, fewer where the limit on open files holds fewer, and ends
// with status 4 where it holds not even one.
[[noreturn]] void runDaemon(const Config& config);

class DaemonControl;

// Called by a tunnel whose listener failed to open: the last one to fail ends
// the process with "No tunnels were activated." (status 4).
void tunnelFailedToStart(DaemonControl& control);

}  // namespace kelvane
