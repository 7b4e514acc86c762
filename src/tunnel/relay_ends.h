#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "observe/connection_report.h"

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
  // For the next watch; one already waiting keeps the limit it had.
  void setLimit(std::chrono::steady_clock::duration limit) { limit_ = limit; }

  // Calls `expired` once the limit passes without a touch, unless
  // `over` says by then that the relay has ended. `keep` (the relay's own
  // shared pointer) keeps it alive while the watch waits.
  // A later watch replaces this one, also when this one's wait had already
  // completed and waits to run.
  template <typename Keep, typename Over, typename Expired>
  void watch(const Keep& keep, Over over, Expired expired) {
    const unsigned generation = ++generation_;
    timer_.expires_at(last_ + limit_);
    timer_.async_wait([this, keep, over, expired, generation](const asio::error_code& ec) {
      if (ec || generation != generation_ || over()) return;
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
  unsigned generation_ = 0;
};

// The ends of a relay, which both relays handle alike: which directions have
// ended cleanly, the idle bound while only one has, the listen side's idle
// time-out throughout (when it sets one), and the one end of the relay.
// `Relay` derives from this and from enable_shared_from_this, and provides
// pump(d) and finish(outcome), which closes and gives back all it holds and
// ends the connection with that outcome.
template <typename Relay>
class RelayEnds {
  friend Relay;
  // `idleTimeout`: zero for none.
  RelayEnds(const asio::any_io_executor& executor, std::chrono::steady_clock::duration idleTimeout)
      : idle_(executor), idleTimeout_(idleTimeout) {}

 protected:
  // Once both directions run: the idle time-out starts counting.
  void watchFromStart() {
    if (hasIdleTimeout()) watchIdleTimeout();
  }

  // Once true, nothing of the relay moves again: callbacks still pending only return.
  bool over() const { return over_; }
  void touch() { idle_.touch(); }

  // Direction d has met the clean end of its source. While it passes the end
  // on, which may take waits, only the idle time-out runs: afterEnd sets the
  // next bound.
  void markEnded(int d) {
    ended_[d] = true;
    idle_.cancel();
    if (hasIdleTimeout()) watchIdleTimeout();
  }

  // Direction d has passed its end on: the relay ends once both have, and
  // until the other meets its end it goes on under the idle bound.
  void afterEnd(int d) {
    passed_[d] = true;
    if (passed_[1 - d]) return end(Outcome::kClosed);
    if (!ended_[1 - d]) watchIdle();
  }

  // A wait of direction d has come back.
  void resume(int d, const asio::error_code& ec) {
    if (over_) return;
    if (ec) return fail();
    relay().pump(d);
  }

  // A failure ends both directions at once.
  void fail() { end(Outcome::kRelayFailed); }

 private:
  Relay& relay() { return static_cast<Relay&>(*this); }

  // Runs finish() exactly once; closing there cancels the pending waits.
  void end(Outcome outcome) {
    if (over_) return;
    over_ = true;
    idle_.cancel();
    relay().finish(outcome);
  }

  bool hasIdleTimeout() const { return idleTimeout_ > std::chrono::steady_clock::duration::zero(); }

  // After a half-close: the shorter of the half-close bound and the idle
  // time-out, each ending the relay as its own.
  void watchIdle() {
    if (hasIdleTimeout() && idleTimeout_ <= kHalfCloseIdleLimit) return watchIdleTimeout();
    idle_.setLimit(kHalfCloseIdleLimit);
    idle_.watch(
        relay().shared_from_this(), [this] { return over_ || (ended_[0] && ended_[1]); },
        [this] { end(Outcome::kClosed); });
  }

  void watchIdleTimeout() {
    idle_.setLimit(idleTimeout_);
    idle_.watch(
        relay().shared_from_this(), [this] { return over_; },
        [this] { end(Outcome::kIdleTimeout); });
  }

  IdleWatch idle_;
  const std::chrono::steady_clock::duration idleTimeout_;
  bool ended_[2] = {false, false};
  bool passed_[2] = {false, false};
  bool over_ = false;
};

}  // namespace kelvane
