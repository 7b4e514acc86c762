#include "tunnel/trim_policy.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(TrimPolicyTest, TrimsOnceTheEndsHaveCalmedDown) {
  TrimPolicy policy;
  // 300 connections ended during the last period: still busy.
  EXPECT_FALSE(policy.look(300, false));
  // A period with 10 more ends: quiet, and enough ended to be worth it.
  EXPECT_TRUE(policy.look(310, false));
  // The caller started the count again: a few ends are not worth a trim.
  EXPECT_FALSE(policy.look(20, false));
  EXPECT_FALSE(policy.look(20, false));
}

TEST(TrimPolicyTest, SteadyChurnNeverTrims) {
  TrimPolicy policy;
  for (unsigned ended = 100; ended <= 10000; ended += 100) {
    EXPECT_FALSE(policy.look(ended, false)) << ended;
  }
  EXPECT_TRUE(policy.look(10000, false));  // the churn has stopped
}

TEST(TrimPolicyTest, ShrunkPoolsAreTrimmedWhenQuiet) {
  TrimPolicy policy;
  EXPECT_TRUE(policy.look(0, true));
  EXPECT_FALSE(policy.look(100, true));  // 100 ends in this period: busy
  EXPECT_TRUE(policy.look(130, true));
}

}  // namespace
}  // namespace kelvane
