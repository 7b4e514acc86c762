/*
 * Checks that a cut reaches the hooks of a loop's live connections, that the callback for an empty
 * loop waits for the last release, and that a slot dropped unreleased is reported. The list of
 * connections belongs to a thread, and polling a loop makes the thread that loop's own, so the
 * cases poll first on threads they start. A cut only tells a slot's owner through its hook; the
 * connection counts as live until the owner releases it, in the hook or later.
 */
#include "tunnel/live_connections.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "net/event_loops.h"
#include "tunnel/client_source.h"
#include "tunnel/connection_slot.h"

namespace kelvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Member order matters: the source's initialiser uses the loops, so they are built first, and they
// are destroyed after the source whose acceptor runs on one of them. Port 0 lets the system pick a
// free port.
struct Fixture {
  EventLoops loops{2};
  std::shared_ptr<ClientSource> source = [this] {
    tcp::acceptor listening(loops.loop(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto tunnel = std::make_shared<Tunnel>();
    return std::make_shared<ClientSource>(std::move(listening), tunnel, 0, nullptr, nullptr, loops);
  }();
};

// What a stage's hook saw: how often it ran, and with what.
struct Stage {
  int cuts = 0;
  std::optional<Outcome> outcome;
  // The slot keeps an untyped pointer, so what is given to onCut with this hook must be a Stage,
  // and must stay at its address while a cut can still come.
  static void hook(void* stage, Outcome outcome) {
    auto& s = *static_cast<Stage*>(stage);
    ++s.cuts;
    s.outcome = outcome;
  }
};

TEST(LiveConnections, ACutReachesEveryLiveSlotOnceAndTheSlotsMadeAfterIt) {
  Fixture f;
  std::thread loop([&] {
    f.loops.loop(1).poll();  // makes this thread loop 1's
    LiveConnections& live = LiveConnections::onThisThread();
    Stage stages[3];
    std::vector<std::unique_ptr<ConnectionSlot>> slots;
    for (Stage& stage : stages) {
      slots.push_back(std::make_unique<ConnectionSlot>(f.source, tcp::endpoint()));
      slots.back()->onCut(&Stage::hook, &stage);
    }
    // A slot moved on (into a relay) stays listed in its new place.
    auto moved = std::make_unique<ConnectionSlot>(std::move(*slots[1]));
    // Destroying the emptied shell must not take the moved slot off the list.
    slots[1].reset();
    slots[2]->release(Outcome::kClosed);
    int emptied = 0;
    live.cutAll(Outcome::kStopped);
    // Asked for after the cut, yet it must wait: slots[0] and the moved slot were told of the cut
    // but have not been released.
    live.whenEmpty([&] { ++emptied; });
    EXPECT_EQ(stages[0].cuts, 1);
    EXPECT_EQ(stages[0].outcome, Outcome::kStopped);
    EXPECT_EQ(stages[1].cuts, 1);
    EXPECT_EQ(stages[2].cuts, 0);  // released before the cut
    EXPECT_EQ(moved->cutOutcome(), Outcome::kStopped);
    // Made after the cut, with no hook yet; it must carry the outcome from the start.
    ConnectionSlot late(f.source, tcp::endpoint());
    EXPECT_EQ(late.cutOutcome(), Outcome::kStopped);
    live.cutAll(Outcome::kStopped);  // a hook runs once, however often the loop is cut
    EXPECT_EQ(stages[0].cuts, 1);
    // Three slots are still live here. Two releases leave the callback unrun; the third runs it
    // before release() returns, and only once.
    slots[0]->release(Outcome::kRelayFailed);
    moved->releaseAfterRelay(Outcome::kClosed, 1, 1);
    EXPECT_EQ(emptied, 0);
    late.release(Outcome::kDialFailed);
    EXPECT_EQ(emptied, 1);
    EXPECT_TRUE(live.empty());
  });
  loop.join();
}

// Two threads each run one loop holding one connection, and a third asks for the cut. The relay on
// loop 1 releases inside its hook, while loop 0 keeps its slot until the test releases it, so the
// callback must wait for loop 0 however soon loop 1 is done.
TEST(LiveConnections, CuttingEveryLoopCallsBackOnceTheLastConnectionEnds) {
  Fixture f;
  std::atomic<bool> done{false};
  std::atomic<bool> relayEnded{false};
  std::atomic<int> cuts{0};
  std::atomic<bool> relayReady{false};
  std::thread loop1([&] {
    f.loops.loop(1).poll();
    // A relay ends its connection in its hook, at once.
    struct Relay {
      ConnectionSlot slot;
      std::atomic<int>* cuts;
    };
    Relay relay{ConnectionSlot(f.source, tcp::endpoint()), &cuts};
    // The hook keeps the relay's address, so it is set only once the slot sits in its final place.
    relay.slot.onCut(
        [](void* r, Outcome outcome) {
          auto& self = *static_cast<Relay*>(r);
          ++*self.cuts;
          self.slot.releaseAfterRelay(outcome, 0, 0);
        },
        &relay);
    // Set after the hook is in place, so the cut cannot come before there is something to call.
    relayReady = true;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // Runs in slices of at most 20 ms, so that `done`, which may be set on another thread, is
      // noticed. The deadline keeps a failure from hanging the join.
      f.loops.loop(1).run_one_for(20ms);
    }
    // The hook has already released the slot; it must still tell how it was cut.
    relayEnded = relay.slot.cutOutcome() == Outcome::kDrainTimeout;
  });
  std::thread loop0([&] {
    f.loops.loop(0).poll();
    // A coroutine stage only closes in its hook and releases later.
    std::optional<ConnectionSlot> waiting(std::in_place, f.source, tcp::endpoint());
    Stage stage;
    waiting->onCut(&Stage::hook, &stage);
    // Posted from another thread once the one on loop 1 is in place.
    for (int i = 0; i < 500 && !relayReady; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(relayReady);
    std::thread([&] {
      // This join ends only because the request does not wait for the loops: loop 0 runs on the
      // very thread that is joining.
      cutEveryConnection(f.loops, Outcome::kDrainTimeout, [&] { done = true; });
    }).join();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (stage.cuts == 0 && std::chrono::steady_clock::now() < deadline) {
      f.loops.loop(0).run_one_for(20ms);
    }
    EXPECT_FALSE(done);  // this loop still holds its connection
    waiting->release(Outcome::kHandshakeFailed);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      f.loops.loop(0).run_one_for(20ms);
    }
  });
  loop0.join();
  loop1.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(cuts, 1);
  EXPECT_TRUE(relayEnded);
}

// The callback is a plain function pointer and cannot capture, so the count lives outside the
// test.
int droppedUnreleased = 0;

TEST(ConnectionSlot, ADropUnreleasedOnALoopIsToldAndNowhereElse) {
  Fixture f;
  // The callback is shared by the whole process, so the test puts the original back at its end.
  auto* const original =
      std::exchange(ConnectionSlot::whenDroppedUnreleased, [] { ++droppedUnreleased; });
  droppedUnreleased = 0;
  // Off any loop (the loop's own teardown destroys its frames there).
  { ConnectionSlot offLoop(f.source, tcp::endpoint()); }
  EXPECT_EQ(droppedUnreleased, 0);
  std::thread loop([&] {
    f.loops.loop(1).poll();
    {
      ConnectionSlot released(f.source, tcp::endpoint());
      released.release(Outcome::kClosed);
    }
    EXPECT_EQ(droppedUnreleased, 0);
    {
      ConnectionSlot from(f.source, tcp::endpoint());
      ConnectionSlot to(std::move(from));  // a moved-from slot owes nothing
      to.releaseAfterRelay(Outcome::kClosed, 0, 0);
    }
    EXPECT_EQ(droppedUnreleased, 0);
    { ConnectionSlot lost(f.source, tcp::endpoint()); }
    EXPECT_EQ(droppedUnreleased, 1);
  });
  loop.join();
  ConnectionSlot::whenDroppedUnreleased = original;
}

#ifdef KELVANE_STRICT_SLOTS
// The fixture and its thread are made inside the statement, so they exist only in the child
// process that aborts.
TEST(ConnectionSlotDeathTest, StrictBuildsAbortOnADropUnreleased) {
  EXPECT_DEATH(
      {
        Fixture f;
        std::thread([&] {
          f.loops.loop(1).poll();
          ConnectionSlot lost(f.source, tcp::endpoint());
        }).join();
      },
      "a connection's slot was dropped unreleased");
}
#endif

}  // namespace
}  // namespace kelvane
