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

  // Waits until a read may make progress (decrypted bytes buffered in OpenSSL,
  // or bytes on the socket).
  asio::awaitable<asio::error_code> awaitReadable();

  // Waits until the socket takes more bytes.
  asio::awaitable<asio::error_code> awaitWritable();

  // One read attempt without blocking: the bytes read, or asio::error::eof on
  // close_notify, would_block when a whole record has not arrived yet, or the
  // failure (a TCP end without close_notify is one).
  std::pair<asio::error_code, size_t> tryRead(std::span<char> buffer);

  // Writes all of `data`, waiting for the socket as needed.
  asio::awaitable<asio::error_code> writeAll(std::span<const char> data);

  // Sends close_notify once; reading goes on.
  asio::awaitable<void> sendCloseNotify();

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
  // The last read stopped for want of socket bytes.
  bool needsSocket_ = false;
};

// The free functions the relay uses for both kinds of stream.
inline asio::awaitable<asio::error_code> awaitReadable(TlsStream& stream) {
  return stream.awaitReadable();
}
inline asio::awaitable<asio::error_code> awaitWritable(TlsStream& stream) {
  return stream.awaitWritable();
}
inline std::pair<asio::error_code, size_t> tryRead(TlsStream& stream, std::span<char> buffer) {
  return stream.tryRead(buffer);
}
// Records already read from the socket (whole or in part) wait inside OpenSSL.
inline bool holdsReadBytes(TlsStream& stream) { return SSL_has_pending(stream.ssl()) == 1; }
inline asio::awaitable<asio::error_code> writeAll(TlsStream& stream, std::span<const char> data) {
  return stream.writeAll(data);
}
inline asio::awaitable<void> passOnEnd(TlsStream& stream) { return stream.sendCloseNotify(); }
inline void closeStream(TlsStream& stream) { stream.close(); }

}  // namespace kelvane
