/*
 * Writes one scrape's page family by family: each family is opened once and then given its samples
 * for every tunnel, which is why the loop over tunnels is repeated under each family instead of
 * wrapping them all. The Prometheus text format wants all lines of one metric in a single group.
 * Everything comes from the arguments, already summed or read by the caller, so nothing here takes
 * a lock or touches a live counter.
 */
#include "observe/metrics_page.h"

#include "observe/prometheus_text.h"

namespace kelvane {
namespace {

// The pointer to member picks which of a tunnel's histograms to show, so the handshake and dial
// families share this loop.
void renderHistogram(PrometheusText& page, std::span<const TunnelTotals> tunnels,
                     std::string_view name, std::string_view help,
                     TunnelTotals::Histogram TunnelTotals::*histogram) {
  page.family(name, "histogram", help);
  for (const TunnelTotals& tunnel : tunnels) {
    const Label labels[] = {{"tunnel", tunnel.name}};
    // The buckets number one more than kDurationBounds, the last holding durations beyond the
    // largest bound. Each entry counts its own bucket alone, not a running sum.
    const TunnelTotals::Histogram& h = tunnel.*histogram;
    // The sum is kept in whole nanoseconds and becomes seconds only here, to match the bounds:
    // 1'500'000'000 gives 1.5.
    page.histogram(name, labels, kDurationBounds, h.buckets,
                   static_cast<double>(h.sumNanoseconds) / 1e9);
  }
}

}  // namespace

std::string renderMetricsPage(std::span<const TunnelTotals> tunnels,
                              std::span<const CertificateExpiry> certificates,
                              const Result<ProcessStats>& process) {
  PrometheusText page;
  page.family("kelvane_connections_accepted_total", "counter",
              "Connections accepted on the tunnel's listener.");
  for (const TunnelTotals& tunnel : tunnels) {
    const Label labels[] = {{"tunnel", tunnel.name}};
    page.sample("kelvane_connections_accepted_total", labels, tunnel.accepted);
  }
  page.family("kelvane_connections_active", "gauge", "Connections accepted and not yet ended.");
  for (const TunnelTotals& tunnel : tunnels) {
    const Label labels[] = {{"tunnel", tunnel.name}};
    page.sample("kelvane_connections_active", labels, tunnel.active);
  }
  page.family("kelvane_connections_ended_total", "counter",
              "Connections ended, by how they ended.");
  for (const TunnelTotals& tunnel : tunnels) {
    for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
      // Decided per tunnel, so one tunnel may list an outcome that another leaves out. A tunnel
      // with no ended connection still gets the ten outcomes before kBadProxyHeader, each at zero.
      if (outcome >= static_cast<size_t>(kFirstOutcomeListedOnceSeen) &&
          tunnel.ended[outcome] == 0) {
        continue;
      }
      const Label labels[] = {{"tunnel", tunnel.name},
                              {"outcome", outcomeName(static_cast<Outcome>(outcome))}};
      page.sample("kelvane_connections_ended_total", labels, tunnel.ended[outcome]);
    }
  }
  page.family("kelvane_bytes_total", "counter",
              "Bytes relayed up (client to backend) and down (backend to client), counted as "
              "each connection ends.");
  for (const TunnelTotals& tunnel : tunnels) {
    const Label up[] = {{"tunnel", tunnel.name}, {"direction", "up"}};
    const Label down[] = {{"tunnel", tunnel.name}, {"direction", "down"}};
    page.sample("kelvane_bytes_total", up, tunnel.bytesUp);
    page.sample("kelvane_bytes_total", down, tunnel.bytesDown);
  }
  renderHistogram(page, tunnels, "kelvane_tls_handshake_duration_seconds",
                  "Time the TLS handshakes with clients took.", &TunnelTotals::handshake);
  renderHistogram(page, tunnels, "kelvane_dial_duration_seconds",
                  "Time dialling the backend took, its TLS handshake included.",
                  &TunnelTotals::dial);

  // Samples here follow the certificates, not the tunnels; with no certificates the family is
  // still opened but has no sample.
  page.family("kelvane_certificate_expiry_timestamp_seconds", "gauge",
              "When a certificate the daemon holds stops being valid (notAfter), in seconds "
              "since the epoch.");
  for (const CertificateExpiry& cert : certificates) {
    const Label labels[] = {{"tunnel", cert.tunnel},
                            {"role", cert.role},
                            {"subject", cert.subject},
                            {"serial", cert.serial}};
    page.sample("kelvane_certificate_expiry_timestamp_seconds", labels, cert.notAfter);
  }

  // When the figures could not be read, all four families are left out, since zeros would look
  // like real readings.
  if (process) {
    page.family("process_open_fds", "gauge", "Open file descriptors.");
    page.sample("process_open_fds", {}, process->openDescriptors);
    page.family("process_max_fds", "gauge", "The limit on open file descriptors.");
    page.sample("process_max_fds", {}, process->maxDescriptors);
    page.family("process_resident_memory_bytes", "gauge", "Resident memory in bytes.");
    page.sample("process_resident_memory_bytes", {}, process->residentBytes);
    page.family("process_threads", "gauge", "Threads of the process.");
    page.sample("process_threads", {}, process->threads);
  }
  return page.take();
}

}  // namespace kelvane
