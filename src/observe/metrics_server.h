#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <string>

#include "common/error.h"
#include "config/records.h"
#include "net/event_loops.h"
#include "observe/metrics_registry.h"

namespace kelvane {

// Opens the endpoint's listener for an address into the acceptor (one handed
// over by the daemon before, or a new one) and returns once scrapes may be
// answered; the acceptor closing later ends the endpoint.
using MetricsListenerOpener =
    std::function<asio::awaitable<Status>(std::string address, asio::ip::tcp::acceptor& acceptor)>;

// When `config` names a metrics address: makes the counts that the observer
// writes, reads the held certificates' expiry times, and serves the scrape
// page on the first loop, on the listener that `open` gives. An address that
// does not parse or cannot be bound is a warning, and the tunnels start all the same.
// REQUIRES: called once, before the loops start.
void startMetrics(const Config& config, EventLoops& loops, MetricsListenerOpener open);

// The counts of the running daemon, or null when it serves no metrics. Fixed
// before the loops start, so any loop may read it without a lock.
MetricsRegistry* metricsRegistry();

}  // namespace kelvane
