#include "tunnel/loop_activity.h"

#include <time.h>

namespace kelvane {
namespace {

// Long enough for the thread's processor time (a system call to read) to be
// read rarely, short enough to see a loop fill up within a burst of clients.
constexpr int64_t kStretchNs = 500'000;

int64_t nanoseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int64_t monotonicNs() { return nanoseconds(CLOCK_MONOTONIC); }

void LoopActivity::aboutToWait() {
  const int64_t now = monotonicNs();
  if (now - stretchStartNs_ >= kStretchNs) {
    const int64_t cpu = nanoseconds(CLOCK_THREAD_CPUTIME_ID);
    // A loop that has moved to a fresh thread starts that thread's count anew.
    if (stretchStartNs_ != 0 && cpu >= stretchStartCpuNs_) {
      busyPermille_.store(blend(busyPermille_.load(std::memory_order_relaxed),
                                cpu - stretchStartCpuNs_, now - stretchStartNs_),
                          std::memory_order_relaxed);
    }
    stretchStartNs_ = now;
    stretchStartCpuNs_ = cpu;
  }
  waiting_.store(true, std::memory_order_relaxed);
}

unsigned LoopActivity::blend(unsigned previous, int64_t ranNs, int64_t spanNs) {
  const unsigned sample =
      spanNs <= 0 || ranNs >= spanNs ? 1000 : static_cast<unsigned>(ranNs * 1000 / spanNs);
  // Half the last stretch, half those before: one quiet stretch between the
  // bursts of a bulk transfer does not make its loop look free.
  return (previous + sample) / 2;
}

bool LoopActivity::hasRoom(int64_t now) const {
  if (givenLately(now)) return false;
  const unsigned busy = busyPermille_.load(std::memory_order_relaxed);
  const unsigned connections = connections_.load(std::memory_order_relaxed);
  return (connections == 0 ? busy : busy + busy / connections) < kRoomPermille;
}

bool LoopActivity::claim(int64_t now) {
  if (!waiting_.exchange(false, std::memory_order_relaxed)) return false;
  given(now);
  return true;
}

void LoopActivity::show(bool waiting, unsigned busyPermille, unsigned connections,
                        int64_t lastGivenNs) {
  waiting_.store(waiting, std::memory_order_relaxed);
  busyPermille_.store(busyPermille, std::memory_order_relaxed);
  connections_.store(connections, std::memory_order_relaxed);
  lastGivenNs_.store(lastGivenNs, std::memory_order_relaxed);
}

}  // namespace kelvane
