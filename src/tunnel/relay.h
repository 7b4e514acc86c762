#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "tunnel/nothrow.h"
#include "tunnel/buffered_copy.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

// After one direction has ended cleanly, the other may go on for as long as it
// keeps moving bytes; this long without any ends the relay.
inline constexpr std::chrono::seconds kHalfCloseIdleLimit{60};

// The two copy directions of one connection and what they share. Lives in the
// frame of pipeAndClose, on the connection's event loop.
template <typename Client, typename Backend>
class Relay {
 public:
  Relay(Client& client, Backend& backend, asio::steady_timer idleTimer)
      : client_(client), backend_(backend), idleTimer_(std::move(idleTimer)) {}

  asio::awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    co_await (direction(backend_, client_, 0) && direction(client_, backend_, 1));
    closeStream(backend_);
    closeStream(client_);
  }

 private:
  template <typename From, typename To>
  asio::awaitable<void> direction(From& from, To& to, int self) {
    DirectionEnd end = co_await copyStream(from, to, activity_);
    ended_[self] = true;
    idleTimer_.cancel();
    if (end == DirectionEnd::kFailed || failed_) {
      closeBoth();
      co_return;
    }
    co_await passOnEnd(to);
    // Watch the other direction: it ends the relay by ending, failing, or
    // staying idle past the limit.
    while (!ended_[1 - self] && !failed_) {
      idleTimer_.expires_at(activity_.last + kHalfCloseIdleLimit);
      co_await idleTimer_.async_wait(nothrow);
      if (ended_[1 - self] || failed_) break;
      if (std::chrono::steady_clock::now() - activity_.last >= kHalfCloseIdleLimit) closeBoth();
    }
  }

  // A failure ends both directions at once: closing cancels what the other
  // direction waits for.
  void closeBoth() {
    if (failed_) return;
    failed_ = true;
    closeStream(backend_);
    closeStream(client_);
  }

  Client& client_;
  Backend& backend_;
  asio::steady_timer idleTimer_;
  RelayActivity activity_;
  bool ended_[2] = {false, false};
  bool failed_ = false;
};

// Relays between a client and a backend stream until both directions are over,
// then closes the backend and then the client. A clean end of one direction is
// passed on (half-close) while the other keeps going; a failed read or write
// ends both at once. Both streams must outlive it.
template <typename Client, typename Backend>
asio::awaitable<void> pipeAndClose(Client& client, Backend& backend) {
  auto executor = co_await asio::this_coro::executor;
  Relay<Client, Backend> relay(client, backend, asio::steady_timer(executor));
  co_await relay.run();
}

}  // namespace kelvane
