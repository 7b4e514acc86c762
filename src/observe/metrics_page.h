#pragma once

#include <span>
#include <string>

#include "common/error.h"
#include "observe/certificate_expiry.h"
#include "observe/metrics_registry.h"
#include "observe/process_stats.h"

namespace kelvane {

// The Prometheus text page of one scrape: the tunnels' counts, the held
// certificates' expiry times and the process's figures (left out when they
// could not be read). Every outcome of every tunnel is shown, zero included,
// so that a rate over a series that just began to move is right.
std::string renderMetricsPage(std::span<const TunnelTotals> tunnels,
                              std::span<const CertificateExpiry> certificates,
                              const Result<ProcessStats>& process);

}  // namespace kelvane
