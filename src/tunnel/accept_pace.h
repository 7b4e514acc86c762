#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

namespace kelvane {

// The pause after failed accepts, shared by every loop that accepts on one
// listening socket. When accepts fail (descriptors exhausted, say) every loop
// sees the same readable socket and fails alike; one of them warns and sets a
// pause, the others wait out the same pause in silence. The pause starts at
// kFirst and doubles with each failure after it, up to kMax; an accepted
// connection ends it.
class AcceptPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kMax{1000};

  struct Pause {
    Clock::duration wait;
    bool warn;  // the failure that started this pause: the one to report
  };

  Pause failed(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now < resumeAt_) return {resumeAt_ - now, false};
    pause_ = pause_.count() == 0 ? kFirst : std::min(pause_ * 2, kMax);
    resumeAt_ = now + pause_;
    failing_.store(true, std::memory_order_relaxed);
    return {pause_, true};
  }

  // Called for every accepted connection: one relaxed load unless accepts had failed.
  void succeeded() {
    if (!failing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    pause_ = std::chrono::milliseconds{0};
    resumeAt_ = {};
    failing_.store(false, std::memory_order_relaxed);
  }

 private:
  std::mutex mutex_;
  std::chrono::milliseconds pause_{0};
  Clock::time_point resumeAt_{};
  std::atomic<bool> failing_{false};
};

}  // namespace kelvane
