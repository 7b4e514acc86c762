#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"

namespace kelvane {

class TlsStream;

// Connects to a "host:port" address text, trying each resolved address in
// turn. With `timeoutSeconds` > 0 the whole dial (resolution included) must
// finish within it; 0 or less sets no time-out of our own. The socket comes
// back with TCP_NODELAY set.
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(std::string address, int timeoutSeconds);

// Ends a dial that takes too long by closing the socket (or cancelling the
// lookup) it is working on, so that its pending operation fails. Cheaper per
// connection than racing the dial against a timer coroutine.
class DialDeadline {
 public:
  // No deadline when `seconds` <= 0.
  DialDeadline(const asio::any_io_executor& executor, int seconds);
  ~DialDeadline();
  DialDeadline(const DialDeadline&) = delete;
  DialDeadline& operator=(const DialDeadline&) = delete;

  // What the dial works on from now on; a resolver is watched only while
  // its lookup runs (`resolver` null afterwards). A TLS stream is closed as
  // a whole, so that its SSL object touches the descriptor no more.
  void watch(asio::ip::tcp::socket& socket);
  void watch(TlsStream& stream);
  void watchLookup(asio::ip::tcp::resolver* resolver);

  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Resolves and connects `socket`, which must be closed. The deadline, when
// given, watches the lookup and the connect.
asio::awaitable<Status> connectTcp(asio::ip::tcp::socket& socket, const std::string& address,
                                   DialDeadline* deadline = nullptr);

// The error of a dial whose deadline passed.
Error dialTimeout(const std::string& address);

}  // namespace kelvane
