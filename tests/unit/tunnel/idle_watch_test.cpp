#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "tunnel/relay_ends.h"

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 100ms;

struct Outcome {
  bool expired = false;
  Clock::duration after{};
};

// Watches with a short limit; `touchAt` touches once, `overAt` ends the relay.
Outcome watchFor(Clock::duration touchAt, Clock::duration overAt) {
  asio::io_context context;
  IdleWatch watch(context.get_executor(), kLimit);
  const Clock::time_point start = Clock::now();
  bool over = false;
  Outcome outcome;
  watch.watch(
      std::make_shared<int>(0), [&] { return over; },
      [&] {
        outcome.expired = true;
        outcome.after = Clock::now() - start;
        context.stop();
      });
  asio::steady_timer toucher(context, touchAt);
  toucher.async_wait([&](const asio::error_code&) { watch.touch(); });
  asio::steady_timer ender(context, overAt);
  ender.async_wait([&](const asio::error_code&) { over = true; });
  // Long enough for the latest end a case expects (160 ms), and bounded.
  context.run_for(400ms);
  return outcome;
}

TEST(IdleWatch, EndsARelayOnlyAfterTheLimitWithoutBytes) {
  // Untouched, the watch fires at the limit.
  Outcome quiet = watchFor(1h, 1h);
  EXPECT_TRUE(quiet.expired);
  EXPECT_GE(quiet.after, kLimit);
  // A byte moved at 60 ms puts the end off to 160 ms.
  Outcome touched = watchFor(60ms, 1h);
  EXPECT_TRUE(touched.expired);
  EXPECT_GE(touched.after, 60ms + kLimit);
  // A relay that ended by itself before the limit is left alone.
  Outcome ended = watchFor(1h, 50ms);
  EXPECT_FALSE(ended.expired);
}

}  // namespace
}  // namespace kelvane
