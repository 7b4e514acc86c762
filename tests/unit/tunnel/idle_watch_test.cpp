/*
 * Runs idle watches on a real loop for a bounded time and checks when, and how often, they expire.
 * A probe derives from the watch and notes its own expiry. A periodic sweep finds the watches past
 * their limit, so an expiry may come somewhat late but not early. The other cases destroy a watch
 * between two others, and tear down a loop that still has one.
 */
#include "tunnel/idle_watch.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 100ms;

// A watch that notes when it expired, as the relays' ends do.
struct Probe : IdleWatch {
  Probe() : IdleWatch(&Probe::expired) {}
  static void expired(IdleWatch& watch) {
    // The cast holds because a Probe passes this function to its own base and to no other kind of
    // watch.
    Probe& probe = static_cast<Probe&>(watch);
    probe.firedAfter = Clock::now() - probe.start;
    ++probe.fired;
  }
  Clock::time_point start = Clock::now();
  std::optional<Clock::duration> firedAfter;
  int fired = 0;
};

void runFor(asio::io_context& context, Clock::duration how_long) {
  // Clears the stopped state an earlier run may have left, with which run_for would return at
  // once.
  context.restart();
  context.run_for(how_long);
}

TEST(IdleWatch, ExpiresOnceAfterItsLimitWithoutATouchAndNotBefore) {
  asio::io_context context;
  Probe quiet, touched, stopped;
  for (Probe* p : {&quiet, &touched, &stopped}) p->watch(context.get_executor(), kLimit);
  asio::steady_timer at60(context, 60ms);
  at60.async_wait([&](const asio::error_code&) {
    touched.touch();
    stopped.stop();
  });
  // Long enough for the latest expiry a case expects (160 ms and a sweep),
  // and bounded.
  runFor(context, 160ms + 2 * kIdleSweepPeriod);
  ASSERT_TRUE(quiet.firedAfter);
  EXPECT_GE(*quiet.firedAfter, kLimit);
  EXPECT_LE(*quiet.firedAfter, kLimit + kIdleSweepPeriod + 100ms);
  ASSERT_TRUE(touched.firedAfter);
  // The touch at 60 ms starts the 100 ms count again, so expiry comes no earlier than 160 ms.
  EXPECT_GE(*touched.firedAfter, 60ms + kLimit);
  EXPECT_FALSE(stopped.firedAfter);
  // Both are known to have fired by now, so a sum of 2 means once each.
  EXPECT_EQ(quiet.fired + touched.fired, 2);
  EXPECT_FALSE(quiet.watching());
}

TEST(IdleWatch, AWatchDestroyedWhileWatchedLeavesTheOthersWatched) {
  asio::io_context context;
  Probe first, last;
  auto middle = std::make_unique<Probe>();
  first.watch(context.get_executor(), kLimit);
  middle->watch(context.get_executor(), kLimit);
  last.watch(context.get_executor(), kLimit);
  middle.reset();
  runFor(context, kLimit + 2 * kIdleSweepPeriod);
  EXPECT_EQ(first.fired, 1);
  EXPECT_EQ(last.fired, 1);
}

TEST(IdleWatch, ALoopTornDownWithWatchesLeavesTheNextLoopOnTheThreadItsOwnSweep) {
  Probe left;  // outlives its loop, still watched
  {
    asio::io_context gone;
    left.watch(gone.get_executor(), 1h);
    runFor(gone, 10ms);
  }  // the loop goes with its sweep's wait still pending
  // On the same thread as the loop that went: were its sweep still taken as running, nothing would
  // expire this probe.
  asio::io_context next;
  Probe probe;
  probe.watch(next.get_executor(), kLimit);
  runFor(next, kLimit + 2 * kIdleSweepPeriod);
  EXPECT_EQ(probe.fired, 1);
}

}  // namespace
}  // namespace kelvane
