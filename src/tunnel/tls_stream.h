#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "tls/openssl_handles.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

// A TLS connection over a non-blocking TCP socket, driven by waiting for the
// socket's readiness. OpenSSL reads and writes the socket itself, so the
// close_notify of a half-close goes out at once without waiting for the
// peer's, and an idle connection holds no record buffers
// (SSL_MODE_RELEASE_BUFFERS). Use from one event loop only.
class TlsStream {
 public:
  enum class Role { kServer, kClient };

  // Takes a connected socket and a fresh SSL object for it.
  TlsStream(asio::ip::tcp::socket socket, SslPtr ssl, Role role);

  // Completes the handshake. Failure texts name the verification result, or
  // what `describeFailure` (set by the owner, may be empty) says about the SSL.
  asio::awaitable<Status> handshake();

  // One attempt each, never blocking (see Attempt). A read ends with
  // asio::error::eof on close_notify; a TCP end without close_notify is a
  // failure. A renegotiation or key update may make a read wait for the socket
  // to take bytes, or a write wait for bytes to arrive.
  Attempt tryRead(std::span<char> buffer);
  Attempt tryWrite(std::span<const char> data);
  // Sends close_notify; reading goes on.
  Attempt trySendCloseNotify();

  void close();

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_.get(); }

  // Tells what went wrong in a failed handshake beyond OpenSSL's own errors.
  std::function<std::string(SSL*)> describeFailure;

 private:
  // Waits for what OpenSSL asked for after a call returned `result`; false
  // when the error is not a wait or the wait failed (then `ec` says why).
  asio::awaitable<bool> waitFor(int sslError, asio::error_code& ec);

  asio::ip::tcp::socket socket_;
  SslPtr ssl_;
};

// The free functions the relay uses for both kinds of stream.
inline Attempt tryRead(TlsStream& stream, std::span<char> buffer) { return stream.tryRead(buffer); }
inline Attempt tryWrite(TlsStream& stream, std::span<const char> data) {
  return stream.tryWrite(data);
}
inline Attempt trySendEnd(TlsStream& stream) { return stream.trySendCloseNotify(); }
// Records already read from the socket (whole or in part) wait inside OpenSSL.
inline bool holdsReadBytes(TlsStream& stream) { return SSL_has_pending(stream.ssl()) == 1; }
// OpenSSL writes each record of at most 16 KiB to the socket on its own.
inline bool writesInPieces(TlsStream&, size_t bytes) { return bytes > SSL3_RT_MAX_PLAIN_LENGTH; }
inline asio::ip::tcp::socket& socketOf(TlsStream& stream) { return stream.socket(); }
inline void closeStream(TlsStream& stream) { stream.close(); }

}  // namespace kelvane
