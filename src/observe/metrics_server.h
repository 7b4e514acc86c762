#pragma once

#include "config/records.h"
#include "observe/metrics_registry.h"
#include "tunnel/event_loops.h"

namespace kelvane {

// When `config` names a metrics address: makes the counts that the observer
// writes, reads the held certificates' expiry times, and serves the scrape
// page on the first loop. An address that does not parse or cannot be bound
// is a warning, and the tunnels start all the same.
// REQUIRES: called once, before the loops start.
void startMetrics(const Config& config, EventLoops& loops);

// The counts of the running daemon, or null when it serves no metrics. Fixed
// before the loops start, so any loop may read it without a lock.
MetricsRegistry* metricsRegistry();

}  // namespace kelvane
