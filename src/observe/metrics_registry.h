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

// Upper bounds, in seconds, of the duration buckets of both histograms: from
// half a millisecond (a handshake on loopback) to a minute (the longest a
// handshake may take by default).
inline constexpr std::array<double, 16> kDurationBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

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

 private:
  template <typename Report>
  void onCallingThread(Report report);

  std::vector<std::string> rowNames_;
  std::vector<uint32_t> rowOfTunnel_;
  std::vector<Shard> shards_;  // one per loop, then the locked one
  std::mutex otherThreads_;
};

}  // namespace kelvane
