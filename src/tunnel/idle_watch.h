#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>

namespace kelvane {

// The time of a relay's last byte and, while watched, the bound on its quiet.
// A watch holds no timer and no pending wait of its own: each thread keeps the
// watches it runs in one list, which one timer looks through every
// kIdleSweepPeriod, so that an idle relay with a bound costs a few words. An
// expiry is therefore late by up to that period. Use from one thread only;
// destroying a watch ends it.
class IdleWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the watch's thread once its limit has passed without a touch;
  // the watch has ended by then.
  using Expired = void (*)(IdleWatch&);

  explicit IdleWatch(Expired expired) : expired_(expired) {}
  ~IdleWatch() { stop(); }
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void touch() { last_ = Clock::now(); }

  // Watches for `limit` without a touch, counted from the last touch; a watch
  // already running takes the new limit. `executor` is the loop that runs the
  // sweep, the calling thread's.
  void watch(const asio::any_io_executor& executor, Clock::duration limit);
  void stop();
  bool watching() const { return watching_; }

 private:
  friend class IdleSweep;

  IdleWatch* previous_ = nullptr;
  IdleWatch* next_ = nullptr;
  Expired expired_;
  Clock::time_point last_ = Clock::now();
  // Milliseconds in 32 bits: a day fits.
  int32_t limitMs_ = 0;
  bool watching_ = false;
};

inline constexpr std::chrono::milliseconds kIdleSweepPeriod{250};

}  // namespace kelvane
