#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tunnel/loop_activity.h"

namespace kelvane {

// Chooses the loop for each accepted client from what the loops show of their
// activity (LoopActivity).
//
// The loop that accepted the client keeps it if it woke for this client alone
// and holds no connection, which spares a hand-over. Otherwise the client goes
// to the first waiting loop that carries several connections and has room for
// one more at what they cost it, so that a load of many light connections
// gathers on as few threads as carry it well, each handling several
// connections per wake-up instead of every loop waking for one. Failing that,
// it goes to the next free loop in turn, and when none is free, simply to the
// next in turn.
//
// A new client may turn out to be a bulk transfer, whose cost shows only once
// it runs: so a loop is filled only for what connections it already carries
// show, and at most one client per short while, and a burst of clients goes
// round the free loops as it comes. A heavy connection leaves its loop no
// room, and keeps it to itself while others wait. Thread-safe.
class ClientPlacement {
 public:
  // The connections a loop must hold before it is filled for what they show.
  static constexpr unsigned kShownBy = 2;

  explicit ClientPlacement(size_t loops);

  LoopActivity& activity(size_t loop) { return activity_[loop].shown; }

  // The loop for a client accepted on loop `here`; `now` from monotonicNs().
  size_t place(size_t here, int64_t now);

 private:
  // A cache line each: every loop writes its own at every wait.
  struct alignas(64) Slot {
    LoopActivity shown;
  };

  const size_t count_;
  std::unique_ptr<Slot[]> activity_;
  std::atomic<unsigned> next_{0};
};

}  // namespace kelvane
