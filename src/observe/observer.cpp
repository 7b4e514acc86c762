/*
 * Hands each connection event to the metrics registry, when there is one, and at a connection's
 * end can also write a log line. The functions share one settings object without a lock: configure
 * fills it, and showsClientAddress and ended read it, so configure has to finish before they are
 * called from a loop.
 */
#include "observe/observer.h"

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "observe/connection_log.h"
#include "observe/metrics_server.h"

namespace kelvane {
namespace observe {
namespace {

// Written once by configure, before any loop runs; only read afterwards.
struct Settings {
  bool logConnections = false;
  std::vector<std::string> labels;  // by tunnel index
};
Settings settings;

}  // namespace

void configure(const Config& config) {
  settings.logConnections = config.LogConnections.value_or(false);
  settings.labels.clear();
  if (config.Tunnels) {
    for (const Tunnel& tunnel : *config.Tunnels) settings.labels.push_back(tunnel.Name());
  }
}

void accepted(uint32_t tunnel) {
  if (MetricsRegistry* metrics = metricsRegistry()) metrics->accepted(tunnel);
}

void handshakeTook(uint32_t tunnel, std::chrono::steady_clock::duration took) {
  if (MetricsRegistry* metrics = metricsRegistry()) metrics->handshakeTook(tunnel, took);
}

void dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took) {
  if (MetricsRegistry* metrics = metricsRegistry()) metrics->dialTook(tunnel, took);
}

bool showsClientAddress() { return settings.logConnections; }

void ended(const ConnectionReport& report, const EndDetails& details) {
  if (MetricsRegistry* metrics = metricsRegistry()) metrics->ended(report);
  // An index beyond the labels, such as any index when the config has no tunnels, gets no log
  // line, though the registry has already been told of the end.
  if (settings.logConnections && report.tunnel < settings.labels.size()) {
    // The steady clock measures the duration, so a change of the wall clock cannot distort it.
    const auto took = std::chrono::steady_clock::now() - report.started;
    emitStatusLine(formatConnectionLine(settings.labels[report.tunnel], report, details,
                                        std::chrono::system_clock::now(), took, optMono),
                   false, endedNormally(report.outcome) ? 0 : -1);
  }
}

}  // namespace observe
}  // namespace kelvane
