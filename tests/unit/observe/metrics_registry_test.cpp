/*
 * Drives MetricsRegistry through its shards and directly, then checks the rows per tunnel that
 * totals() sums up. Connections are counted by accepted and ended, which together give the active
 * count, while dialTook and handshakeTook fill separate duration histograms. Tunnels are passed as
 * indexes into the name list given to the constructor. The last two tests count from several
 * threads, and in the final one totals() is read meanwhile.
 */
#include "observe/metrics_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

// Fields not set here keep the defaults of ConnectionReport. The byte counts default to zero for
// tests that look at the number of connections alone.
ConnectionReport report(uint32_t tunnel, Outcome outcome, uint64_t up = 0, uint64_t down = 0) {
  ConnectionReport r;
  r.tunnel = tunnel;
  r.outcome = outcome;
  r.bytesUp = up;
  r.bytesDown = down;
  return r;
}

// The ended counts of a row are indexed by the numeric value of the outcome.
size_t at(Outcome outcome) { return static_cast<size_t>(outcome); }

TEST(MetricsRegistryTest, SumsEveryShardPerTunnel) {
  MetricsRegistry registry({"a", "b"}, 3);
  registry.shard(0).accepted(0);
  registry.shard(1).accepted(0);
  registry.shard(2).accepted(0);
  registry.shard(2).accepted(1);
  registry.shard(0).ended(report(0, Outcome::kClosed, 10, 100));
  registry.shard(2).ended(report(0, Outcome::kDialFailed, 1, 0));
  registry.shard(2).ended(report(1, Outcome::kClosed, 5, 7));

  const auto totals = registry.totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].name, "a");
  EXPECT_EQ(totals[0].accepted, 3u);
  // Three accepted over three shards, less one ended in shard 0 and one in shard 2, leaves 1.
  EXPECT_EQ(totals[0].active, 1u);
  EXPECT_EQ(totals[0].ended[at(Outcome::kClosed)], 1u);
  EXPECT_EQ(totals[0].ended[at(Outcome::kDialFailed)], 1u);
  // The bytes of a failed dial count too: 10 from shard 0 and 1 from shard 2.
  EXPECT_EQ(totals[0].bytesUp, 11u);
  EXPECT_EQ(totals[0].bytesDown, 100u);
  EXPECT_EQ(totals[1].name, "b");
  EXPECT_EQ(totals[1].accepted, 1u);
  EXPECT_EQ(totals[1].active, 0u);
  EXPECT_EQ(totals[1].bytesUp, 5u);
  EXPECT_EQ(totals[1].bytesDown, 7u);
}

TEST(MetricsRegistryTest, TunnelsOfTheSameNameShareOneRow) {
  // Indexes 0 and 2 both name "a", so their counts meet in the first row; rows follow the first
  // appearance of each name.
  MetricsRegistry registry({"a", "b", "a"}, 1);
  registry.shard(0).accepted(0);
  registry.shard(0).accepted(2);
  registry.shard(0).accepted(1);
  const auto totals = registry.totals();
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_EQ(totals[0].name, "a");
  EXPECT_EQ(totals[0].accepted, 2u);
  EXPECT_EQ(totals[1].accepted, 1u);
}

TEST(MetricsRegistryTest, IgnoresAReportOfATunnelItDoesNotKnow) {
  MetricsRegistry registry({"a"}, 1);
  // Index 1 is the first one past the single tunnel and 7 lies well beyond; neither may add a row
  // or touch the counts of tunnel 0.
  registry.shard(0).accepted(1);
  registry.shard(0).ended(report(7, Outcome::kClosed, 3, 3));
  const auto totals = registry.totals();
  ASSERT_EQ(totals.size(), 1u);
  EXPECT_EQ(totals[0].accepted, 0u);
  EXPECT_EQ(totals[0].ended[at(Outcome::kClosed)], 0u);
}

TEST(MetricsRegistryTest, AnEndWithoutItsAcceptShowsNoneActive) {
  MetricsRegistry registry({"a"}, 1);
  registry.shard(0).ended(report(0, Outcome::kClosed));
  // Accepted less ended would be -1 here; the row has to report 0.
  EXPECT_EQ(registry.totals()[0].active, 0u);
}

TEST(MetricsRegistryTest, DurationsFallIntoTheirBuckets) {
  struct Case {
    std::chrono::nanoseconds took;
    size_t bucket;  // index into kDurationBounds; its size for the one beyond
  };
  // Index 16 is the bucket beyond the last bound, so 61s and 24h both land there, while 60s still
  // belongs to the bound at index 15.
  const Case cases[] = {
      {0ns, 0},   {-5ms, 0},  // a clock that went back counts as no time
      {500us, 0},             // a bound belongs to its own bucket ("le")
      {501us, 1}, {1ms, 1},  {3ms, 3}, {1s, 10}, {60s, 15}, {61s, 16}, {24h, 16},
  };
  for (const Case& c : cases) {
    // A new registry for each row keeps earlier durations out, so exactly one bucket may hold a 1.
    MetricsRegistry registry({"a"}, 1);
    registry.shard(0).dialTook(0, c.took);
    const auto dial = registry.totals()[0].dial;
    for (size_t i = 0; i < dial.buckets.size(); ++i) {
      EXPECT_EQ(dial.buckets[i], i == c.bucket ? 1u : 0u) << c.took.count() << "ns, bucket " << i;
    }
    // The sum is clamped like the bucket: -5ms adds 0, not a huge unsigned number.
    EXPECT_EQ(dial.sumNanoseconds, static_cast<uint64_t>(std::max<int64_t>(0, c.took.count())))
        << c.took.count();
    // A dial time must leave the handshake histogram untouched.
    EXPECT_EQ(registry.totals()[0].handshake.buckets[c.bucket], 0u);
  }
}

TEST(MetricsRegistryTest, HistogramsSumOverShards) {
  MetricsRegistry registry({"a"}, 2);
  registry.shard(0).handshakeTook(0, 2ms);
  registry.shard(1).handshakeTook(0, 2ms);
  registry.shard(1).handshakeTook(0, 250ms);
  const auto handshake = registry.totals()[0].handshake;
  EXPECT_EQ(handshake.buckets[2], 2u);  // le=0.0025
  EXPECT_EQ(handshake.buckets[8], 1u);  // le=0.25
  EXPECT_EQ(std::accumulate(handshake.buckets.begin(), handshake.buckets.end(), uint64_t{0}), 3u);
  // 2 ms from shard 0, then 2 ms and 250 ms from shard 1.
  EXPECT_EQ(handshake.sumNanoseconds, 254'000'000u);
}

TEST(MetricsRegistryTest, AThreadWithoutALoopStillCounts) {
  MetricsRegistry registry({"a"}, 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry] {
      for (int i = 0; i < 1000; ++i) {
        // These calls go to the registry itself rather than to a shard, and four threads make them
        // at once; none of the 4 x 1000 may be lost.
        registry.accepted(0);
        registry.ended(report(0, Outcome::kClosed, 1, 2));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto totals = registry.totals();
  EXPECT_EQ(totals[0].accepted, 4000u);
  EXPECT_EQ(totals[0].ended[at(Outcome::kClosed)], 4000u);
  EXPECT_EQ(totals[0].bytesDown, 8000u);
}

// Each thread writes its own shard while scrapes sum them: every sum is
// consistent (never more ended than accepted) and the last one is exact.
TEST(MetricsRegistryTest, ScrapesWhileShardsAreWrittenStayConsistent) {
  constexpr size_t kThreads = 4;
  constexpr uint64_t kConnections = 20000;
  MetricsRegistry registry({"a"}, kThreads);
  // Counts the writers still at work. Each takes itself off after its last write, which lets the
  // reader stop.
  std::atomic<size_t> running{kThreads};
  // The writers wait for the reader, so that on a busy machine they cannot be
  // done before its first scrape.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (size_t t = 0; t < kThreads; ++t) {
    writers.emplace_back([&registry, &running, &go, t] {
      while (!go.load()) std::this_thread::yield();
      MetricsRegistry::Shard& shard = registry.shard(t);
      for (uint64_t i = 0; i < kConnections; ++i) {
        shard.accepted(0);
        shard.dialTook(0, 1ms);
        // Even and odd i alternate the outcome, so each thread ends 10000 connections each way.
        shard.ended(report(0, i % 2 ? Outcome::kClosed : Outcome::kRelayFailed, 3, 4));
      }
      running.fetch_sub(1);
    });
  }
  uint64_t lastAccepted = 0;
  size_t scrapes = 0;
  // Bounds the scraping loop only; the joins after it still wait for every writer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  go.store(true);
  do {
    // The checks below share one copied row, since a second call to totals() could see newer
    // counts.
    const TunnelTotals total = registry.totals()[0];
    const uint64_t ended = std::accumulate(total.ended.begin(), total.ended.end(), uint64_t{0});
    ASSERT_LE(ended, total.accepted);
    ASSERT_EQ(total.active, total.accepted - ended);
    ASSERT_GE(total.accepted, lastAccepted);
    lastAccepted = total.accepted;
    ++scrapes;
  } while (running.load() > 0 && std::chrono::steady_clock::now() < deadline);
  // After the joins no writer is left, so the totals can be compared exactly: 4 x 20000 accepted,
  // and half of them, 40000, under each outcome.
  for (auto& writer : writers) writer.join();
  const TunnelTotals total = registry.totals()[0];
  EXPECT_EQ(total.accepted, kThreads * kConnections);
  EXPECT_EQ(total.active, 0u);
  EXPECT_EQ(total.ended[at(Outcome::kClosed)], kThreads * kConnections / 2);
  EXPECT_EQ(total.ended[at(Outcome::kRelayFailed)], kThreads * kConnections / 2);
  EXPECT_EQ(total.bytesUp, 3 * kThreads * kConnections);
  EXPECT_EQ(total.dial.buckets[1], kThreads * kConnections);
  EXPECT_GT(scrapes, 0u);
}

}  // namespace
}  // namespace kelvane
