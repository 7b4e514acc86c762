#pragma once

#include <asio/awaitable.hpp>

#include "config/records.h"
#include "observe/connection_report.h"

namespace kelvane {

class DaemonControl;

// Why a daemon drains: asked for on the control socket (the service ends with
// it), or after handing its listeners over (the service goes on elsewhere).
enum class DrainCause { kRequest, kTakeover };

// The seconds a drain lets open connections run when the request names none.
int drainSeconds(const Config& config);

// On the first loop: stops taking clients and, once the open connections
// have ended or `seconds` have passed, ends the process. A second call does
// nothing.
void beginDrain(DaemonControl& control, int seconds, DrainCause cause);

// On the first loop: cuts every open connection with `outcome`, each ending
// with its line, and waits for them to end, for about a second at most.
asio::awaitable<void> cutOpenConnections(DaemonControl& control, Outcome outcome);

}  // namespace kelvane
