#include "tunnel/client_placement.h"

namespace kelvane {

ClientPlacement::ClientPlacement(size_t loops)
    : count_(loops == 0 ? 1 : loops), activity_(std::make_unique<Slot[]>(count_)) {}

size_t ClientPlacement::place(size_t here, int64_t now) {
  // What the loops show is read without ordering: a wrong guess costs only a
  // wake-up or a busier loop.
  LoopActivity& accepting = activity(here < count_ ? here : 0);
  if (here < count_ && accepting.waiting() &&
      (accepting.connections() == 0 || accepting.hasRoom(now)) && accepting.claim(now)) {
    return here;
  }
  for (size_t i = 0; i < count_; ++i) {
    LoopActivity& loop = activity(i);
    if (i != here && loop.waiting() && loop.connections() >= kShownBy && loop.hasRoom(now) &&
        loop.claim(now)) {
      return i;
    }
  }
  // A free loop is waiting and was not given a client just now.
  const size_t first = next_.fetch_add(1, std::memory_order_relaxed) % count_;
  for (size_t step = 0; step < count_; ++step) {
    const size_t i = (first + step) % count_;
    LoopActivity& loop = activity(i);
    if (loop.waiting() && !loop.givenLately(now) && loop.claim(now)) {
      if (step > 0) next_.store(static_cast<unsigned>(i + 1), std::memory_order_relaxed);
      return i;
    }
  }
  activity(first).given(now);
  return first;
}

}  // namespace kelvane
