/*
 * Checks that clients are dealt to the loops round-robin, and that a thread's loop is known from
 * its having run that loop.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "tunnel/event_loops.h"

namespace kelvane {
namespace {

TEST(EventLoopsTest, ClientsGoToEachLoopInTurn) {
  EventLoops loops(3);
  std::vector<size_t> order;
  // Seven calls over three loops wrap past the last index twice.
  for (int i = 0; i < 7; ++i) order.push_back(loops.inTurn());
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(EventLoopsTest, AThreadKnowsTheLoopItRuns) {
  EventLoops loops(2);
  std::optional<size_t> seen;
  // A thread that runs loop 1's handlers becomes that loop's thread.
  std::thread([&] {
    loops.loop(1).poll();
    seen = EventLoops::callingLoop();
  }).join();
  EXPECT_EQ(seen, std::optional<size_t>(1));
  // A new thread has polled no loop, so the 1 still in `seen` must be overwritten with nothing.
  std::thread([&] { seen = EventLoops::callingLoop(); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

}  // namespace
}  // namespace kelvane
