#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "observe/connection_report.h"

namespace kelvane {

// A count that one thread writes and any thread reads: a relaxed load and
// store, no locked instruction, so counting stays off the data path's costs.
// REQUIRES: a single writer.
class OwnedCounter {
 public:
  void add(uint64_t n, std::memory_order order = std::memory_order_relaxed) {
    value_.store(value_.load(std::memory_order_relaxed) + n, order);
  }
  uint64_t read(std::memory_order order = std::memory_order_relaxed) const {
    return value_.load(order);
  }

 private:
  std::atomic<uint64_t> value_{0};
};

// Upper bounds of the duration buckets of both histograms, from half a
// millisecond (a handshake on loopback) to a minute (the longest a handshake
// may take by default); in nanoseconds to count, in seconds to show.
inline constexpr std::array<int64_t, 16> kDurationBoundsNs = {
    500'000,       1'000'000,      2'500'000,      5'000'000,     10'000'000,    25'000'000,
    50'000'000,    100'000'000,    250'000'000,    500'000'000,   1'000'000'000, 2'500'000'000,
    5'000'000'000, 10'000'000'000, 30'000'000'000, 60'000'000'000};
inline constexpr std::array<double, kDurationBoundsNs.size()> kDurationBounds = [] {
  std::array<double, kDurationBoundsNs.size()> seconds{};
  for (size_t i = 0; i < seconds.size(); ++i) {
    seconds[i] = static_cast<double>(kDurationBoundsNs[i]) / 1e9;
  }
  return seconds;
}();

// A histogram of durations with the fixed buckets above and one beyond them.
class DurationHistogram {
 public:
  void observe(std::chrono::steady_clock::duration took);

  std::array<OwnedCounter, kDurationBounds.size() + 1> buckets;
  OwnedCounter sumNanoseconds;
};

// What one thread counts for one tunnel. Aligned so that two threads' counts
// never share a cache line.
struct alignas(64) TunnelCounts {
  OwnedCounter accepted;
  // Written with release order after `accepted`, so that a reader that loads
  // these first never sees more ended than accepted connections.
  std::array<OwnedCounter, kOutcomeCount> ended;
  OwnedCounter bytesUp;
  OwnedCounter bytesDown;
  DurationHistogram handshake;
  DurationHistogram dial;
};

// One tunnel's counts summed over every thread, at one scrape.
struct TunnelTotals {
  std::string name;
  uint64_t accepted = 0;
  uint64_t active = 0;
  std::array<uint64_t, kOutcomeCount> ended{};
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  struct Histogram {
    std::array<uint64_t, kDurationBounds.size() + 1> buckets{};
    uint64_t sumNanoseconds = 0;
  };
  Histogram handshake;
  Histogram dial;
};

// The connection counts of every tunnel, kept in one shard per event loop
// that only that loop's thread writes, and summed when a scrape reads them.
// Tunnels that share a name share a row, since their series could not be told
// apart.
class MetricsRegistry {
 public:
  // `tunnelNames` in the configuration's order; `loops` shards, one per event loop.
  MetricsRegistry(const std::vector<std::string>& tunnelNames, size_t loops);

  // The counts that loop `loop`'s thread writes, one per tunnel index.
  // REQUIRES: called on that loop's thread only, loop < loops.
  class Shard {
   public:
    void accepted(uint32_t tunnel);
    void handshakeTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
    void dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
    void ended(const ConnectionReport& report);

   private:
    friend class MetricsRegistry;
    TunnelCounts* row(uint32_t tunnel);
    const MetricsRegistry* registry_ = nullptr;
    std::unique_ptr<TunnelCounts[]> rows_;
  };
  Shard& shard(size_t loop) { return shards_[loop]; }

  // The same reports from whichever thread calls: its loop's shard, or for a
  // thread that runs no loop a shard of its own under a lock.
  void accepted(uint32_t tunnel);
  void handshakeTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
  void dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
  void ended(const ConnectionReport& report);

  // Every row's sums, in the order of the tunnels' first appearance. Any thread.
  std::vector<TunnelTotals> totals() const;

  // Counts from here on the totals of the daemon before this one, row by row
  // name, so that a scrape across a reload never sees a count fall; open
  // connections stay this daemon's own. REQUIRES: before any call of totals().
  void startFrom(const std::vector<TunnelTotals>& before);

 private:
  template <typename Report>
  void onCallingThread(Report report);

  std::vector<std::string> rowNames_;
  std::vector<uint32_t> rowOfTunnel_;
  std::vector<Shard> shards_;       // one per loop, then the locked one
  std::vector<TunnelTotals> base_;  // per row, from the daemon before; empty without
  std::mutex otherThreads_;
};

}  // namespace kelvane
