/*
 * Checks the pause that AcceptPace hands to loops whose accept failed: who is told to warn, how
 * long each waits, and how the pause grows and starts over. The time is passed in, so the tests
 * move the clock themselves and never sleep.
 */
#include "tunnel/accept_pace.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using Clock = AcceptPace::Clock;

TEST(AcceptPaceTest, OneLoopWarnsAndTheOthersWaitOutTheSamePause) {
  AcceptPace pace;
  const Clock::time_point start = Clock::now();
  const AcceptPace::Pause first = pace.failed(start);
  EXPECT_TRUE(first.warn);
  EXPECT_EQ(first.wait, AcceptPace::kFirst);
  // Three more loops fail on the same readable socket a moment later.
  for (int loop = 0; loop < 3; ++loop) {
    // The pause runs from the first failure, so a loop that fails 2 ms later waits only for the
    // remainder and all of them retry together.
    const AcceptPace::Pause other = pace.failed(start + 2ms);
    EXPECT_FALSE(other.warn);
    EXPECT_EQ(other.wait, AcceptPace::kFirst - 2ms);
  }
}

TEST(AcceptPaceTest, PausesDoubleUpToTheBoundAndEndWithAnAcceptedClient) {
  AcceptPace pace;
  Clock::time_point now = Clock::now();
  std::chrono::milliseconds expected = AcceptPace::kFirst;
  for (int failure = 0; failure < 12; ++failure) {
    const AcceptPace::Pause pause = pace.failed(now);
    EXPECT_TRUE(pause.warn) << failure;
    EXPECT_EQ(pause.wait, expected) << failure;
    now += pause.wait;  // every loop tries again once the pause is over
    expected = std::min(expected * 2, AcceptPace::kMax);
  }
  // Makes sure twelve failures were enough to reach the bound; otherwise the cap would go
  // untested.
  EXPECT_EQ(expected, AcceptPace::kMax);
  pace.succeeded();
  const AcceptPace::Pause afterRecovery = pace.failed(now);
  EXPECT_TRUE(afterRecovery.warn);
  EXPECT_EQ(afterRecovery.wait, AcceptPace::kFirst);
}

}  // namespace
}  // namespace kelvane
