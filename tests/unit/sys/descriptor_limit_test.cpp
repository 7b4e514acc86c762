/*
 * Checks how many loops fit a descriptor limit, how open descriptors are counted, and that the
 * soft limit is raised to the hard one. The last two work on the test process's own descriptors
 * and limit, and undo their changes.
 */
#include "sys/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kelvane {
namespace {

TEST(LoopsWithinTest, TakesAsManyLoopsAsTheLimitHolds) {
  // Three open, nineteen kept for the rest, three per loop: one loop needs 25.
  const DescriptorBudget budget{3, 19, 3};
  struct Case {
    uint64_t limit;
    unsigned wanted;
    unsigned loops;
  };
  // 22 descriptors go before the first loop: 67 leaves 45, just enough for 15 loops, while 66
  // leaves 44 and so 14. A limit of 3, below those 22, must still give 0.
  const Case cases[] = {
      {20000, 15, 15}, {67, 15, 15}, {66, 15, 14}, {48, 15, 8}, {48, 2, 2},
      {28, 15, 2},     {27, 15, 1},  {25, 15, 1},  {24, 15, 0}, {3, 15, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopsWithin(c.limit, c.wanted, budget), c.loops) << c.limit << " " << c.wanted;
  }
  EXPECT_EQ(budget.forLoops(1), 25u);
}

TEST(CountOpenDescriptorsTest, CountsThoseBelowTheLimit) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Counts are compared with this one, since the runner may hold other descriptors open.
  const uint64_t withPipe = countOpenDescriptors(1000);
  ::close(ends[1]);
  EXPECT_EQ(countOpenDescriptors(1000), withPipe - 1);
  // A descriptor at or above the limit takes no room below it.
  ASSERT_EQ(::dup2(ends[0], 1000), 1000);
  EXPECT_EQ(countOpenDescriptors(1000), withPipe - 1);
  EXPECT_EQ(countOpenDescriptors(1001), withPipe);
  ::close(1000);
  ::close(ends[0]);
}

TEST(RaiseDescriptorLimitTest, TakesTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  struct rlimit lowered = saved;
  // Only the soft limit drops; an unprivileged process could not raise the hard one again.
  lowered.rlim_cur = 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const uint64_t raised = raiseDescriptorLimit();
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(raised, saved.rlim_max);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

}  // namespace
}  // namespace kelvane
