/*
 * Links the slots of a thread's connections into a list that needs no lock, since only that thread
 * touches it. To end them all, a task posted to each loop cuts its own thread's list, then waits
 * for the last slot to be removed. The tasks share one atomic count, through which the last loop
 * to empty triggers the final callback.
 */
#include "tunnel/live_connections.h"

#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <utility>

#include "tunnel/connection_slot.h"

namespace kelvane {

LiveConnections& LiveConnections::onThisThread() {
  thread_local LiveConnections live;
  return live;
}

void LiveConnections::add(ConnectionSlot& slot) {
  slot.previous_ = nullptr;
  slot.next_ = first_;
  if (first_) first_->previous_ = &slot;
  first_ = &slot;
}

void LiveConnections::moved(ConnectionSlot& from, ConnectionSlot& to) {
  // Clearing the old slot's links leaves it unlisted, so a later remove() of it changes nothing.
  to.previous_ = std::exchange(from.previous_, nullptr);
  to.next_ = std::exchange(from.next_, nullptr);
  if (to.previous_) {
    to.previous_->next_ = &to;
  } else {
    first_ = &to;
  }
  if (to.next_) to.next_->previous_ = &to;
}

void LiveConnections::remove(ConnectionSlot& slot) {
  if (slot.previous_) {
    slot.previous_->next_ = slot.next_;
  } else if (first_ == &slot) {
    first_ = slot.next_;
  } else {
    return;  // not listed
  }
  if (slot.next_) slot.next_->previous_ = slot.previous_;
  slot.previous_ = slot.next_ = nullptr;
  // Emptied before the call, so the callback runs once and may itself register another.
  if (!first_ && whenEmpty_) std::exchange(whenEmpty_, nullptr)();
}

void LiveConnections::cutAll(Outcome outcome) {
  // Set before the walk: a slot added meanwhile goes in at the head, where the walk no longer
  // passes.
  cutting_ = outcome;
  // A hook ends its own connection only (a relay releases its slot at once,
  // a coroutine stage later): the next one is taken before it runs.
  for (ConnectionSlot* slot = first_; slot;) {
    ConnectionSlot* next = slot->next_;
    slot->cut(outcome);
    slot = next;
  }
}

void LiveConnections::whenEmpty(std::function<void()> then) {
  if (empty()) return then();
  whenEmpty_ = std::move(then);
}

void cutEveryConnection(EventLoops& loops, Outcome outcome, std::function<void()> done) {
  struct Progress {
    std::atomic<size_t> loopsLeft;
    std::function<void()> done;
    asio::io_context& home;
  };
  auto progress = std::make_shared<Progress>(loops.count(), std::move(done), loops.first());
  for (size_t i = 0; i < loops.count(); ++i) {
    asio::post(loops.loop(i), [progress, outcome] {
      LiveConnections& live = LiveConnections::onThisThread();
      live.cutAll(outcome);
      live.whenEmpty([progress] {
        // With three loops the calls see 3, 2 and 1; only the one seeing 1 goes on.
        if (progress->loopsLeft.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        asio::post(progress->home, [progress] { progress->done(); });
      });
    });
  }
}

}  // namespace kelvane
