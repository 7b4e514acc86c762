#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/records.h"
#include "tls/client_tls.h"

namespace kelvane {

class TlsStream;

// Ends a dial that takes too long by closing the socket (or cancelling the
// lookup) it is working on, so that its pending operation fails. Cheaper per
// connection than racing the dial against a timer coroutine.
class DialDeadline {
 public:
  // No time-out when `seconds` <= 0; cut() works all the same.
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
  // Watches nothing any more (what it watched is going away).
  void unwatch();

  // Ends the dial now as the time-out would, but not as a time-out.
  void cut();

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

// Writes `bytes` whole to a socket that has just connected, which takes them
// at once but for the odd full buffer.
asio::awaitable<Status> sendFirstBytes(asio::ip::tcp::socket& socket, std::string_view bytes);

// A TLS backend connection and the settings its handshake callbacks use, which
// must outlive it.
struct TlsBackend {
  std::unique_ptr<ClientTls> settings;
  std::unique_ptr<TlsStream> stream;
};

// Dials the connect side over TLS within `deadline`: connects, sends
// `firstBytes` (a PROXY header; may be empty) as the first bytes of the TCP
// connection, then completes the handshake with the ClientTls built for it.
asio::awaitable<Result<TlsBackend>> dialTls(const TCPConnect& connect, const std::string& label,
                                            const BackendRoots& roots, std::string_view firstBytes,
                                            DialDeadline& deadline);

}  // namespace kelvane
