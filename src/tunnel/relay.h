#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "tunnel/nothrow.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

// After one direction has ended cleanly, the other may go on for as long as it
// keeps moving bytes; this long without any ends the relay.
inline constexpr std::chrono::seconds kHalfCloseIdleLimit{60};

// Relays between a client and a backend stream until both directions are over,
// then closes the backend and then the client. A clean end of one direction is
// passed on (half-close) while the other keeps going; a failed read or write
// ends both at once. Runs on the connection's strand; both streams must live
// until it returns.
template <typename Client, typename Backend>
asio::awaitable<void> pipeAndClose(Client& client, Backend& backend) {
  using namespace asio::experimental::awaitable_operators;
  struct Shared {
    RelayActivity activity;
    asio::steady_timer idleTimer;
    bool ended[2] = {false, false};
    bool failed = false;
  } shared{RelayActivity{}, asio::steady_timer(co_await asio::this_coro::executor)};

  auto closeBoth = [&] {
    shared.failed = true;
    closeStream(backend);
    closeStream(client);
  };

  auto direction = [&](auto& from, auto& to, int self) -> asio::awaitable<void> {
    DirectionEnd end = co_await copyStream(from, to, shared.activity);
    shared.ended[self] = true;
    shared.idleTimer.cancel();
    if (end == DirectionEnd::kFailed || shared.failed) {
      if (!shared.failed) closeBoth();
      co_return;
    }
    co_await passOnEnd(to);
    // Watch the other direction: it ends the relay by ending, failing, or
    // staying idle past the limit.
    while (!shared.ended[1 - self] && !shared.failed) {
      shared.idleTimer.expires_at(shared.activity.last + kHalfCloseIdleLimit);
      co_await shared.idleTimer.async_wait(nothrow);
      if (shared.ended[1 - self] || shared.failed) break;
      if (std::chrono::steady_clock::now() - shared.activity.last >= kHalfCloseIdleLimit) {
        closeBoth();
      }
    }
  };

  co_await (direction(backend, client, 0) && direction(client, backend, 1));
  closeStream(backend);
  closeStream(client);
}

}  // namespace kelvane
