#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/detail/config.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <memory>
#include <utility>

// Checked against the reactor of Asio 1.22 with epoll; any other release or
// reactor gets plain async_wait.
#if defined(__linux__) && ASIO_VERSION >= 102200 && ASIO_VERSION < 102300 && \
    defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define KELVANE_READY_WAIT 1
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/reactive_wait_op.hpp>
#endif

namespace kelvane {

#ifdef KELVANE_READY_WAIT
namespace ready_wait {

// The reactor that watches `socket`, with the socket set to the non-blocking
// mode its waits need; nullptr when it has none (closed) or the mode cannot be
// set, and async_wait is left to report that.
asio::detail::epoll_reactor* reactorOf(asio::ip::tcp::socket& socket);

// Starts `op` as a wait of that kind that completes at once when the reactor
// has seen the socket become ready since the last such wait completed, and
// otherwise at the next readiness.
void start(asio::ip::tcp::socket& socket, asio::detail::epoll_reactor& reactor,
           asio::socket_base::wait_type what, asio::detail::reactor_op* op);

}  // namespace ready_wait
#endif

// Sets the socket's descriptor non-blocking, as the calls of a relay or a TLS
// stream between its waits need, unless Asio already has (its connect does):
// each setting is a system call.
inline void makeNonBlocking(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
}

// Makes the next waitUntilReady on `socket` last until the socket becomes
// ready after this call. The reactor counts a socket as ready since it was
// registered, so without this a first wait comes back at once, for a read that
// only meets "would block" again. Call it only where the socket is tried
// before it is waited for, as a relay and a TLS stream do from their start:
// readiness that came before the call is what that try finds.
void forgetReadiness(asio::ip::tcp::socket& socket);

// Completes `token` with an error_code once `socket` may be read or written,
// as async_wait does, for a caller that has just seen the socket would block.
// async_wait re-arms the descriptor with a system call at every wait, since it
// cannot know what the caller saw; this wait relies on the reactor's own
// record of readiness instead, which is exact with edge-triggered events. It
// may complete too early (the caller then meets "would block" again and
// waits anew), never too late. Closing the socket cancels it as it does
// async_wait; a handler with a cancellation slot of its own gets async_wait.
template <typename Token>
auto waitUntilReady(asio::ip::tcp::socket& socket, asio::socket_base::wait_type what,
                    Token&& token) {
  return asio::async_initiate<Token, void(asio::error_code)>(
      [&socket, what](auto handler) {
#ifdef KELVANE_READY_WAIT
        asio::detail::epoll_reactor* reactor = ready_wait::reactorOf(socket);
        if (reactor && !asio::get_associated_cancellation_slot(handler).is_connected()) {
          using Op = asio::detail::reactive_wait_op<decltype(handler), asio::any_io_executor>;
          typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
          p.p = new (p.v) Op(asio::error_code(), handler, socket.get_executor());
          ready_wait::start(socket, *reactor, what, p.p);
          p.v = p.p = nullptr;
          return;
        }
#endif
        socket.async_wait(what, std::move(handler));
      },
      token);
}

}  // namespace kelvane
