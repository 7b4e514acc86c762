#include "tunnel/deadline.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* name;
  std::chrono::milliseconds limit;
  std::chrono::milliseconds phaseEndsAt;  // when the Deadline is destroyed
  bool expires;
};

TEST(Deadline, RunsItsActionOnlyWhenThePhaseOutlastsTheLimit) {
  for (const Case& c :
       {Case{"outlasted", 50ms, 300ms, true}, Case{"ended first", 200ms, 50ms, false},
        Case{"no limit", 0ms, 100ms, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context context;
    int runs = 0;
    bool expiredSeen = false;
    auto deadline = std::make_unique<Deadline>(context.get_executor(), c.limit, [&] { ++runs; });
    asio::steady_timer end(context, c.phaseEndsAt);
    end.async_wait([&](const asio::error_code&) {
      expiredSeen = deadline->expired();
      deadline.reset();
    });
    context.run_for(1s);
    EXPECT_EQ(runs, c.expires ? 1 : 0);
    EXPECT_EQ(expiredSeen, c.expires);
  }
}

}  // namespace
}  // namespace kelvane
