#include "tunnel/deadline.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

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

TEST(TimeBudget, EachPhaseGetsWhatThePhasesBeforeItLeft) {
  using Duration = std::chrono::steady_clock::duration;
  struct BudgetCase {
    const char* name;
    std::chrono::milliseconds limit;
    std::vector<std::chrono::milliseconds> phases;
    Duration left;
  };
  const BudgetCase cases[] = {
      {"untouched", 4000ms, {}, 4000ms},
      {"header took part", 4000ms, {1500ms}, 2500ms},
      {"two phases", 4000ms, {1000ms, 2000ms}, 1000ms},
      // Spent: the next phase ends at once, never without a bound.
      {"spent exactly", 4000ms, {4000ms}, Duration(1)},
      {"overspent", 4000ms, {3000ms, 3000ms}, Duration(1)},
      {"no bound", 0ms, {5000ms}, Duration::zero()},
      {"a clock step back", 4000ms, {-100ms}, 4000ms},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    TimeBudget budget(c.limit);
    for (auto took : c.phases) budget.spend(took);
    EXPECT_EQ(budget.left(), c.left);
  }
}

}  // namespace
}  // namespace kelvane
