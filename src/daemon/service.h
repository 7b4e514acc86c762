#pragma once

#include "config/records.h"

namespace kelvane {

// Runs the tunnels of `config` until SIGINT, SIGTERM or SIGQUIT, then prints
// "\n" and ends the process with status 0. Never returns. Runs an event loop
// per usable core, fewer where the limit on open files holds fewer, and ends
// with status 4 where it holds not even one.
[[noreturn]] void runDaemon(const Config& config);

}  // namespace kelvane
