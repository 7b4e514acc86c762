#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tunnel/event_loops.h"

namespace kelvane {
namespace {

std::vector<unsigned> clientsPerLoop(const EventLoops& loops, size_t count) {
  std::vector<unsigned> clients;
  for (size_t i = 0; i < count; ++i) clients.push_back(loops.clientsOn(i));
  return clients;
}

TEST(EventLoopsTest, ABurstOfClientsIsSpreadEvenly) {
  EventLoops loops(4);
  // Nothing runs on the loops: the counts alone must spread the burst.
  for (int i = 0; i < 40; ++i) loops.clientHandedTo(loops.leastBusy());
  EXPECT_EQ(clientsPerLoop(loops, 4), (std::vector<unsigned>{10, 10, 10, 10}));
}

TEST(EventLoopsTest, ABusierLoopIsPassedOverUntilTheOthersCatchUp) {
  EventLoops loops(3);
  for (int i = 0; i < 5; ++i) loops.clientHandedTo(1);
  for (int i = 0; i < 10; ++i) {
    const size_t target = loops.leastBusy();
    EXPECT_NE(target, 1u) << "client " << i;
    loops.clientHandedTo(target);
  }
  EXPECT_EQ(clientsPerLoop(loops, 3), (std::vector<unsigned>{5, 5, 5}));
}

TEST(EventLoopsTest, AConnectionEndedOnALoopUncountsItThere) {
  EventLoops loops(2);
  loops.clientHandedTo(0);
  loops.clientHandedTo(1);
  loops.clientHandedTo(1);
  // A thread that runs loop 1's handlers becomes that loop's thread.
  std::thread([&loops] {
    loops.loop(1).poll();
    EventLoops::connectionEnded();
    EventLoops::connectionEnded();
  }).join();
  EXPECT_EQ(clientsPerLoop(loops, 2), (std::vector<unsigned>{1, 0}));
  // Ended on a thread that runs no loop, a connection counts nowhere.
  EventLoops::connectionEnded();
  EXPECT_EQ(clientsPerLoop(loops, 2), (std::vector<unsigned>{1, 0}));
  EXPECT_EQ(loops.leastBusy(), 1u);
}

}  // namespace
}  // namespace kelvane
