/*
 * Counts connection events per tunnel without making the event loops contend, and adds the counts
 * up when asked. A report goes through onCallingThread to the calling loop's own shard, or under a
 * mutex to the last shard, and lands in the row its tunnel index maps to. totals() walks the
 * shards without a lock, relying on atomic counters and on the order in which ends and accepts are
 * written and read. Figures carried over by startFrom() stay apart in base_ and are added last.
 */
#include "observe/metrics_registry.h"

#include <algorithm>
#include <unordered_map>

#include "net/event_loops.h"

namespace kelvane {
namespace {

using std::chrono::nanoseconds;

// Reads live counters one by one while their thread may be writing, so a duration just observed
// can show in its bucket and not yet in the sum.
TunnelTotals::Histogram sum(const TunnelTotals::Histogram& into, const DurationHistogram& from) {
  TunnelTotals::Histogram out = into;
  for (size_t i = 0; i < out.buckets.size(); ++i) out.buckets[i] += from.buckets[i].read();
  out.sumNanoseconds += from.sumNanoseconds.read();
  return out;
}

TunnelTotals::Histogram addHistograms(const TunnelTotals::Histogram& into,
                                      const TunnelTotals::Histogram& from) {
  TunnelTotals::Histogram out = into;
  for (size_t i = 0; i < out.buckets.size(); ++i) out.buckets[i] += from.buckets[i];
  out.sumNanoseconds += from.sumNanoseconds;
  return out;
}

}  // namespace

void DurationHistogram::observe(std::chrono::steady_clock::duration took) {
  // A negative duration counts as zero; cast to unsigned, it would add a huge number to the sum.
  const int64_t ns = std::max<int64_t>(0, std::chrono::duration_cast<nanoseconds>(took).count());
  // Finds the first bound not below the duration, so bounds are inclusive: exactly 1 ms falls in
  // bucket 1, 3 ms in bucket 3 (up to 5 ms). Over a minute, the search yields the end, index 16,
  // which is the extra last bucket.
  const auto bucket = std::lower_bound(kDurationBoundsNs.begin(), kDurationBoundsNs.end(), ns) -
                      kDurationBoundsNs.begin();
  buckets[static_cast<size_t>(bucket)].add(1);
  sumNanoseconds.add(static_cast<uint64_t>(ns));
}

MetricsRegistry::MetricsRegistry(const std::vector<std::string>& tunnelNames, size_t loops)
    : shards_(loops + 1) {
  std::unordered_map<std::string, uint32_t> rowOfName;
  for (const std::string& name : tunnelNames) {
    // A repeated name keeps its first row: names a, b, a give rowNames_ {a, b} and rowOfTunnel_
    // {0, 1, 0}.
    auto [it, added] = rowOfName.try_emplace(name, static_cast<uint32_t>(rowNames_.size()));
    if (added) rowNames_.push_back(name);
    rowOfTunnel_.push_back(it->second);
  }
  for (Shard& shard : shards_) {
    // Shards point back to the registry for the tunnel-to-row map, so the registry must stay at
    // one address while they are used.
    shard.registry_ = this;
    shard.rows_ = std::make_unique<TunnelCounts[]>(rowNames_.size());
  }
}

TunnelCounts* MetricsRegistry::Shard::row(uint32_t tunnel) {
  // A report for an index outside the configuration is dropped by the callers' null check.
  if (tunnel >= registry_->rowOfTunnel_.size()) return nullptr;
  return &rows_[registry_->rowOfTunnel_[tunnel]];
}

void MetricsRegistry::Shard::accepted(uint32_t tunnel) {
  if (TunnelCounts* counts = row(tunnel)) counts->accepted.add(1);
}

void MetricsRegistry::Shard::handshakeTook(uint32_t tunnel,
                                           std::chrono::steady_clock::duration took) {
  if (TunnelCounts* counts = row(tunnel)) counts->handshake.observe(took);
}

void MetricsRegistry::Shard::dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took) {
  if (TunnelCounts* counts = row(tunnel)) counts->dial.observe(took);
}

void MetricsRegistry::Shard::ended(const ConnectionReport& report) {
  TunnelCounts* counts = row(report.tunnel);
  if (!counts) return;
  counts->bytesUp.add(report.bytesUp);
  counts->bytesDown.add(report.bytesDown);
  // Counted last and with release order, so a reader that sees this end also sees the bytes added
  // above.
  counts->ended[static_cast<size_t>(report.outcome)].add(1, std::memory_order_release);
}

template <typename Report>
void MetricsRegistry::onCallingThread(Report report) {
  const std::optional<size_t> loop = EventLoops::callingLoop();
  // The last shard is never given to a loop. With two loops there are three shards: loops 0 and 1
  // write their own without a lock, and any other index falls through to the locked one.
  if (loop && *loop + 1 < shards_.size()) {
    report(shards_[*loop]);
    return;
  }
  // The lock keeps the single-writer rule of OwnedCounter: two threads adding at once could each
  // store over the other's count.
  std::lock_guard lock(otherThreads_);
  report(shards_.back());
}

void MetricsRegistry::accepted(uint32_t tunnel) {
  onCallingThread([&](Shard& shard) { shard.accepted(tunnel); });
}

void MetricsRegistry::handshakeTook(uint32_t tunnel, std::chrono::steady_clock::duration took) {
  onCallingThread([&](Shard& shard) { shard.handshakeTook(tunnel, took); });
}

void MetricsRegistry::dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took) {
  onCallingThread([&](Shard& shard) { shard.dialTook(tunnel, took); });
}

void MetricsRegistry::ended(const ConnectionReport& report) {
  onCallingThread([&](Shard& shard) { shard.ended(report); });
}

std::vector<TunnelTotals> MetricsRegistry::totals() const {
  std::vector<TunnelTotals> totals(rowNames_.size());
  for (size_t row = 0; row < totals.size(); ++row) {
    TunnelTotals& total = totals[row];
    total.name = rowNames_[row];
    uint64_t ended = 0;
    // Ends first, with acquire order: every accept that came before an end
    // seen here is then seen below too.
    for (const Shard& shard : shards_) {
      const TunnelCounts& counts = shard.rows_[row];
      for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
        const uint64_t n = counts.ended[outcome].read(std::memory_order_acquire);
        total.ended[outcome] += n;
        ended += n;
      }
    }
    for (const Shard& shard : shards_) {
      const TunnelCounts& counts = shard.rows_[row];
      total.accepted += counts.accepted.read();
      total.bytesUp += counts.bytesUp.read();
      total.bytesDown += counts.bytesDown.read();
      total.handshake = sum(total.handshake, counts.handshake);
      total.dial = sum(total.dial, counts.dial);
    }
    // An end reported without its accept would otherwise show as 2^64 open.
    total.active = total.accepted > ended ? total.accepted - ended : 0;
    // The open count is settled before the base is added, and base.active is left out. With 5
    // accepted and 3 ended here on a base of 100 and 98, the row shows 105 accepted, 101 ended and
    // 2 active.
    if (base_.empty()) continue;
    const TunnelTotals& base = base_[row];
    total.accepted += base.accepted;
    for (size_t outcome = 0; outcome < kOutcomeCount; ++outcome) {
      total.ended[outcome] += base.ended[outcome];
    }
    total.bytesUp += base.bytesUp;
    total.bytesDown += base.bytesDown;
    total.handshake = addHistograms(total.handshake, base.handshake);
    total.dial = addHistograms(total.dial, base.dial);
  }
  return totals;
}

void MetricsRegistry::startFrom(const std::vector<TunnelTotals>& before) {
  // One base per row, all zero at first, so a tunnel name new to this configuration starts from
  // nothing, and an old name that is gone matches no row and is dropped.
  base_.assign(rowNames_.size(), TunnelTotals{});
  for (const TunnelTotals& old : before) {
    for (size_t row = 0; row < rowNames_.size(); ++row) {
      if (rowNames_[row] == old.name) base_[row] = old;
    }
  }
}

}  // namespace kelvane
