#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

namespace kelvane {

// What both relays share. After one direction has ended cleanly, the other
// may go on for as long as it keeps moving bytes; this long without any ends
// the relay.
inline constexpr std::chrono::seconds kHalfCloseIdleLimit{60};

// A busy direction yields to the loop's other connections after this many
// chunks in a row.
inline constexpr int kChunksPerTurn = 16;

// The time of a relay's last byte moved in either direction, and the watch of
// the idle bound once a direction has ended.
class IdleWatch {
 public:
  explicit IdleWatch(const asio::any_io_executor& executor,
                     std::chrono::steady_clock::duration limit = kHalfCloseIdleLimit)
      : timer_(executor), limit_(limit) {}

  void touch() { last_ = std::chrono::steady_clock::now(); }
  void cancel() { timer_.cancel(); }

  // Calls `expired` once the limit passes without a touch, unless
  // `over` says by then that the relay has ended. `keep` (the relay's own
  // shared pointer) keeps it alive while the watch waits.
  template <typename Keep, typename Over, typename Expired>
  void watch(Keep keep, Over over, Expired expired) {
    timer_.expires_at(last_ + limit_);
    timer_.async_wait([this, keep, over, expired](const asio::error_code& ec) {
      if (ec || over()) return;
      if (std::chrono::steady_clock::now() - last_ >= limit_) {
        expired();
      } else {
        watch(keep, over, expired);
      }
    });
  }

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration limit_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace kelvane
