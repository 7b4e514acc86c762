#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "tls/openssl_handles.h"
#include "tunnel/attempt.h"
#include "tunnel/socket_bio.h"

namespace kelvane {

// A TLS connection over a non-blocking TCP socket, driven by waiting for the
// socket's readiness. OpenSSL reads and writes the socket through a SocketBio,
// so the close_notify of a half-close goes out at once without
// waiting for the peer's, a read may answer a key update while a write is
// held back, and an idle connection holds no record buffers
// (SSL_MODE_RELEASE_BUFFERS). Use from one event loop only.
class TlsStream {
 public:
  enum class Role { kServer, kClient };

  // Takes a connected socket and a fresh SSL object for it.
  TlsStream(asio::ip::tcp::socket socket, SslPtr ssl, Role role);
  TlsStream(TlsStream&&) noexcept = default;
  TlsStream& operator=(TlsStream&&) = delete;

  // Completes the handshake. Failure texts name the verification result, or
  // what `describeFailure` (set by the owner, may be empty) says about the SSL.
  // A failure leaves the first error OpenSSL queued for it in `firstError`,
  // when given (0 for none), for the owner to tell its causes apart.
  asio::awaitable<Status> handshake(unsigned long* firstError = nullptr);

  // One attempt each, never blocking (see Attempt). After the handshake a
  // read ends with asio::error::eof on close_notify and with
  // asio::ssl::error::stream_truncated on a TCP end without one; OpenSSL's
  // errors carry its reason. A write first sends the
  // records still waiting, and waits for the socket while some remain; during
  // a handshake (a renegotiation) it waits, as kReadable, for the reads of this
  // stream to carry the handshake on.
  Attempt tryRead(std::span<char> buffer);
  Attempt tryWrite(std::span<const char> data);
  // Sends close_notify once, then what waits before it; reading goes on.
  Attempt trySendCloseNotify();
  // Passes on an end that came without close_notify as one: sends the records
  // waiting, then ends the TCP sending side with no close_notify, so that the
  // peer sees the truncation it would have seen without the relay.
  Attempt trySendTcpEnd();
  // Sends the records that the socket could not take yet: a read may have
  // written some (answers to the peer), and nothing else will send them.
  Attempt tryFlush() { return bio_.tryFlush(); }
  bool holdsUnsentRecords() const { return !bio_.empty(); }
  size_t unsentRecordBytes() const { return bio_.unsentBytes(); }

  // The bytes OpenSSL has read from the socket so far: a read that took some
  // may have finished the handshake that a write waits for.
  uint64_t bytesTakenIn() const;
  bool inHandshake() const { return SSL_in_init(ssl_.get()) == 1; }

  void close();

  asio::ip::tcp::socket& socket() { return socket_; }
  SSL* ssl() { return ssl_.get(); }

  // Tells what went wrong in a failed handshake beyond OpenSSL's own errors.
  std::function<std::string(SSL*)> describeFailure;

 private:
  // Waits for what OpenSSL asked for after a call returned `result`; false
  // when the error is not a wait or the wait failed (then `ec` says why).
  asio::awaitable<bool> waitFor(int sslError, asio::error_code& ec);

  // Sends every waiting record, waiting for the socket as needed.
  asio::awaitable<asio::error_code> flushAll();

  asio::ip::tcp::socket socket_;
  // Before the SSL object, which frees the BIO first.
  SocketBio bio_;
  SslPtr ssl_;
};

// The free functions the relay uses for both kinds of stream.
inline Attempt tryRead(TlsStream& stream, std::span<char> buffer) { return stream.tryRead(buffer); }
inline Attempt tryWrite(TlsStream& stream, std::span<const char> data) {
  return stream.tryWrite(data);
}
inline Attempt trySendEnd(TlsStream& stream) { return stream.trySendCloseNotify(); }
inline Attempt trySendRaggedEnd(TlsStream& stream) { return stream.trySendTcpEnd(); }
// Records already read from the socket (whole or in part) wait inside OpenSSL.
inline bool holdsReadBytes(TlsStream& stream) { return SSL_has_pending(stream.ssl()) == 1; }
inline Attempt tryFlush(TlsStream& stream) { return stream.tryFlush(); }
inline bool holdsUnsentRecords(TlsStream& stream) { return stream.holdsUnsentRecords(); }
inline size_t unsentRecordBytes(TlsStream& stream) { return stream.unsentRecordBytes(); }
inline uint64_t bytesTakenIn(TlsStream& stream) { return stream.bytesTakenIn(); }
inline bool inHandshake(TlsStream& stream) { return stream.inHandshake(); }
// OpenSSL writes each record of at most 16 KiB to the socket on its own.
inline bool writesInPieces(TlsStream&, size_t bytes) { return bytes > SSL3_RT_MAX_PLAIN_LENGTH; }
inline asio::ip::tcp::socket& socketOf(TlsStream& stream) { return stream.socket(); }
inline void closeStream(TlsStream& stream) { stream.close(); }

}  // namespace kelvane
