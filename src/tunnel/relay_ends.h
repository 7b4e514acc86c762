#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/error_code.hpp>
#include <chrono>
#include <cstdint>

#include "observe/connection_report.h"
#include "tunnel/idle_watch.h"
#include "tunnel/relay_fault.h"

namespace kelvane {

// What both relays share. After one direction has ended cleanly, the other
// may go on for as long as it keeps moving bytes; this long without any ends
// the relay.
inline constexpr std::chrono::seconds kHalfCloseIdleLimit{60};

// A busy direction yields to the loop's other connections after this many
// chunks in a row.
inline constexpr int kChunksPerTurn = 16;

// The ends of a relay, which both relays handle alike: which directions have
// ended cleanly, the idle bound while only one has, the listen side's idle
// time-out throughout (when it sets one), and the one end of the relay.
// `Relay` derives from this and from enable_shared_from_this, and provides
// finish(outcome, fault), which closes and gives back all it holds and ends
// the connection with that outcome (and, for a failure, the fault that caused
// it, or null), idleTimeout() (zero for none),
// asked of the tunnel rather than kept in each relay, and executor(), its
// loop. The bounds are an IdleWatch, which holds no timer of its own.
template <typename Relay>
class RelayEnds : IdleWatch {
  friend Relay;
  RelayEnds() : IdleWatch(&RelayEnds::idleExpired) {}

 protected:
  // Once both directions run: the idle time-out starts counting.
  void watchFromStart() {
    if (hasIdleTimeout()) watchIdleTimeout();
  }

  // Once true, nothing of the relay moves again: callbacks still pending only return.
  bool over() const { return over_; }
  void touch() { IdleWatch::touch(); }

  // Direction d has met the clean end of its source. While it passes the end
  // on, which may take waits, only the idle time-out runs: afterEnd sets the
  // next bound.
  void markEnded(int d) {
    if (firstEnded_ < 0) firstEnded_ = static_cast<int8_t>(d);
    ended_[d] = true;
    stop();
    if (hasIdleTimeout()) watchIdleTimeout();
  }

  // Direction d has passed its end on: the relay ends once both have, and
  // until the other meets its end it goes on under the idle bound.
  void afterEnd(int d) {
    passed_[d] = true;
    if (passed_[1 - d]) return end(Outcome::kClosed);
    if (!ended_[1 - d]) watchIdle();
  }

  // Whether direction d has passed its end on.
  bool passedOn(int d) const { return passed_[d]; }

  // Whether the relay's end was the client's own: its end of stream came
  // first, or, for a failure, a read of the client failed before any end.
  bool clientLeftFirst(const RelayFault* fault) const {
    if (!fault) return firstEnded_ == 1;
    return firstEnded_ < 0 && fault->side == RelayFault::Side::kClient &&
           fault->action == RelayFault::Action::kRead;
  }

  // A failure ends both directions at once.
  void fail(const RelayFault& fault) { end(Outcome::kRelayFailed, &fault); }

 private:
  Relay& relay() { return static_cast<Relay&>(*this); }

  // Runs finish() exactly once; closing there cancels the pending waits.
  void end(Outcome outcome, const RelayFault* fault = nullptr) {
    if (over_) return;
    over_ = true;
    stop();
    relay().finish(outcome, fault);
  }

  // The watch is the ends' own base, so the sweep's call comes back to them.
  static void idleExpired(IdleWatch& watch) { static_cast<RelayEnds&>(watch).onIdle(); }

  // The bound that ran out: the idle time-out, or the half-close bound once
  // a direction has ended (the other may still end by itself meanwhile).
  void onIdle() {
    if (over_) return;
    if (watchingHalfClose_) {
      if (!(ended_[0] && ended_[1])) end(Outcome::kClosed);
      return;
    }
    end(Outcome::kIdleTimeout);
  }

  std::chrono::steady_clock::duration idleTimeout() { return relay().idleTimeout(); }
  bool hasIdleTimeout() { return idleTimeout() > std::chrono::steady_clock::duration::zero(); }

  // After a half-close: the shorter of the half-close bound and the idle
  // time-out, each ending the relay as its own.
  void watchIdle() {
    if (hasIdleTimeout() && idleTimeout() <= kHalfCloseIdleLimit) return watchIdleTimeout();
    watchingHalfClose_ = true;
    watch(relay().executor(), kHalfCloseIdleLimit);
  }

  void watchIdleTimeout() {
    watchingHalfClose_ = false;
    watch(relay().executor(), idleTimeout());
  }

  bool watchingHalfClose_ = false;
  bool ended_[2] = {false, false};
  bool passed_[2] = {false, false};
  bool over_ = false;
  int8_t firstEnded_ = -1;  // the direction whose source ended first, or none yet
};

}  // namespace kelvane
