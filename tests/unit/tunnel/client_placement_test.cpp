/*
 * Checks how ClientPlacement picks a loop for each new client from what the loops show about
 * themselves, and the load arithmetic in LoopActivity behind that choice. A test first publishes
 * each loop's state with show and then calls place, which itself changes the state of the chosen
 * loop, so the order of calls matters. Times are plain numbers passed in, so nothing depends on a
 * real clock.
 */
#include "tunnel/client_placement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvane {
namespace {

constexpr int64_t kNow = 10'000'000'000;
constexpr int64_t kLongAgo = 0;

// What one loop publishes before the first client is placed; busyPermille is its load in
// thousandths, so 500 means half busy.
struct Shown {
  bool waiting;
  unsigned busyPermille;
  unsigned connections;
  int64_t lastGiven = kLongAgo;
};

struct Case {
  std::string name;
  std::vector<Shown> loops;
  size_t here;                   // the accepting loop
  std::vector<size_t> expected;  // where successive clients go, all at kNow
};

TEST(ClientPlacementTest, ClientsGoWhereTheLoopsShowRoomElseToFreeLoopsInTurn) {
  // Half the window back, so the loop still counts as given a client lately.
  const int64_t lately = kNow - LoopActivity::kNewClientNs / 2;
  const std::vector<Case> cases = {
      {"every loop busy: in turn",
       {{false, 900, 5}, {false, 900, 5}, {false, 900, 5}},
       1,
       {0, 1, 2, 0}},
      {"the accepting loop keeps a client while it holds none",
       {{false, 0, 0}, {true, 0, 0}, {false, 0, 0}},
       1,
       {1, 0, 1}},
      {"the accepting loop keeps none once its connections are heavy",
       {{true, 0, 0}, {true, 500, 1}},
       1,
       {0, 1}},
      {"a loop carrying light connections is filled before idle ones",
       {{true, 0, 0}, {true, 300, 3}, {false, 0, 0}},
       2,
       {1, 0, 1}},
      {"a loop carrying a heavy connection is passed over",
       {{true, 0, 0}, {true, 600, 2}, {false, 0, 0}},
       2,
       {0, 1, 2}},
      {"a loop given a client lately is passed over",
       {{true, 0, 0}, {true, 100, 3, lately}, {false, 0, 0}},
       2,
       {0, 1, 2}},
      {"a burst spreads over the free loops, then goes in turn",
       {{true, 0, 0}, {true, 0, 0}, {true, 0, 0}, {true, 0, 0}},
       2,
       {2, 0, 1, 3, 0}},
  };
  for (const Case& c : cases) {
    ClientPlacement placement(c.loops.size());
    for (size_t i = 0; i < c.loops.size(); ++i) {
      const Shown& s = c.loops[i];
      placement.activity(i).show(s.waiting, s.busyPermille, s.connections, s.lastGiven);
    }
    std::vector<size_t> placed;
    // The time stands still, so a loop that was just given a client stays passed over until the
    // turn comes round to it. In the burst row, loop 2 keeps the first client, loops 0, 1 and 3
    // take the next three, and the fifth goes to 0 in turn.
    for (size_t n = 0; n < c.expected.size(); ++n) placed.push_back(placement.place(c.here, kNow));
    EXPECT_EQ(placed, c.expected) << c.name;
  }
}

// Choosing a loop marks it at once, before it has run again, so a second client arriving in the
// same moment does not see it as free.
TEST(ClientPlacementTest, ALoopChosenWhileWaitingCountsAsBusyUntilItWaitsAgain) {
  ClientPlacement placement(2);
  placement.activity(1).show(true, 0, 0, kLongAgo);
  EXPECT_EQ(placement.place(1, kNow), 1u);
  EXPECT_FALSE(placement.activity(1).waiting());
  EXPECT_TRUE(placement.activity(1).givenLately(kNow));
  // The window excludes its end: exactly kNewClientNs later the loop no longer counts.
  EXPECT_FALSE(placement.activity(1).givenLately(kNow + LoopActivity::kNewClientNs));
}

// The result is the mean of the previous value and the new share in permille: 250'000 of 1'000'000
// is 250, and with 400 before it that gives (400 + 250) / 2 = 325.
TEST(LoopActivityTest, WhatALoopRanIsBlendedWithWhatItRanBefore) {
  struct Blend {
    unsigned previous;
    int64_t ran, span;
    unsigned expected;
  } cases[] = {
      {0, 500'000, 500'000, 500},  // a full stretch after a quiet past
      {1000, 0, 500'000, 500},     // a quiet stretch after a busy past
      {400, 250'000, 1'000'000, 325},
      {600, 2'000'000, 1'000'000, 800},  // more than the span (clock steps): full
      {200, 0, 0, 600},                  // no span at all: counted as full
  };
  for (const Blend& b : cases) {
    EXPECT_EQ(LoopActivity::blend(b.previous, b.ran, b.span), b.expected)
        << b.previous << " " << b.ran << "/" << b.span;
  }
}

// The cost of one more connection is taken as the average so far: 300 over 3 connections is 100
// each, so 400 with another. A loop without connections is judged by its load alone, which is why
// 740 has room and 760 has not.
TEST(LoopActivityTest, ALoopHasRoomWhileOneMoreConnectionAtItsCostStaysBelowTheBound) {
  struct Room {
    unsigned busy, connections;
    bool room;
  } cases[] = {
      {0, 0, true},    {740, 0, true}, {760, 0, false}, {300, 3, true},  // 400 with one more
      {500, 1, false},                                                   // 1000 with one more
      {600, 4, false},  // 600 + 150 = 750: at the bound is full
      {590, 4, true},
  };
  for (const Room& r : cases) {
    LoopActivity loop;
    // Shown as waiting and not lately given a client, so that only the load decides.
    loop.show(true, r.busy, r.connections, kLongAgo);
    EXPECT_EQ(loop.hasRoom(kNow), r.room) << r.busy << " with " << r.connections;
  }
}

}  // namespace
}  // namespace kelvane
