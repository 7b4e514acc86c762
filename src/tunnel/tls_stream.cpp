#include "tunnel/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>
#include <cstring>

#include "net/nothrow.h"
#include "tunnel/tcp_stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// What one read of the socket may take in: several full records.
constexpr size_t kReadAheadBytes = 64 * 1024;

asio::error_code sslFailure(int sslError) {
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
    return asio::error_code(errno, asio::error::get_system_category());
  }
  // OpenSSL's own first error, so that a relay's end can name it.
  if (const unsigned long queued = ERR_peek_error(); sslError == SSL_ERROR_SSL && queued != 0) {
    return asio::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  }
  return asio::error::connection_aborted;
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, SslPtr ssl, Role role)
    : socket_(std::move(socket)), bio_(socket_.native_handle()), ssl_(std::move(ssl)) {
  makeNonBlocking(socket_);
  // Without its BIO the SSL object fails its first call, as a closed socket
  // would. One BIO both ways: SSL_set_bio then takes a single reference.
  if (BIO* bio = bio_.bio()) SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  // Read as much as the socket holds: without it every record costs two reads
  // (header, then body).
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAheadBytes);
  if (role == Role::kServer) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

asio::awaitable<bool> TlsStream::waitFor(int sslError, asio::error_code& ec) {
  if (sslError == SSL_ERROR_WANT_READ) {
    std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
    co_return !ec;
  }
  if (sslError == SSL_ERROR_WANT_WRITE) {
    std::tie(ec) = co_await socket_.async_wait(tcp::socket::wait_write, nothrow);
    co_return !ec;
  }
  ec = sslFailure(sslError);
  co_return false;
}

asio::awaitable<asio::error_code> TlsStream::flushAll() {
  for (;;) {
    Attempt sent = bio_.tryFlush();
    if (sent.error || sent.need == Attempt::Need::kNothing) co_return sent.error;
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, nothrow);
    if (ec) co_return ec;
  }
}

asio::awaitable<Status> TlsStream::handshake(unsigned long* firstError) {
  if (firstError) *firstError = 0;
  for (;;) {
    // OpenSSL's error queue is per thread; leave nothing of an earlier call.
    ERR_clear_error();
    errno = 0;
    int result = SSL_do_handshake(ssl_.get());
    int sslError = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
    if (result == 1 || sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      // The peer answers only once the whole flight has gone out.
      asio::error_code ec = co_await flushAll();
      if (!ec && result == 1) {
        // From here on a TCP end without close_notify is the peer's end of
        // stream: every byte it sent has arrived, and the relay passes the end
        // on while it keeps writing to the peer, which a fatal error would stop.
        SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        co_return Status{};
      }
      if (!ec) {
        const bool ready = co_await waitFor(sslError, ec);
        if (ready) continue;
      }
      co_return fail("tls: handshake: " + ec.message(), ec.value());
    }
    if (firstError) *firstError = ERR_peek_error();
    std::string text = describeFailure ? describeFailure(ssl_.get()) : std::string();
    if (text.empty()) {
      long verify = SSL_get_verify_result(ssl_.get());
      if (verify != X509_V_OK) {
        text = std::string("tls: certificate verification failed: ") +
               X509_verify_cert_error_string(verify);
      }
    }
    if (text.empty()) {
      int savedErrno = errno;
      text = takeOpenSslErrors("");
      if (text.empty()) {
        text = sslError == SSL_ERROR_SYSCALL && savedErrno != 0
                   ? std::string("tls: handshake: ") + std::strerror(savedErrno)
                   : "tls: handshake: connection closed by peer";
      }
    }
    ERR_clear_error();
    co_return fail(text);
  }
}

namespace {

// What a failed SSL call asks for: a wait, the end of stream, or a failure.
Attempt attemptAfter(int sslError) {
  switch (sslError) {
    case SSL_ERROR_WANT_READ:
      return {{}, 0, Attempt::Need::kReadable};
    case SSL_ERROR_WANT_WRITE:
      return {{}, 0, Attempt::Need::kWritable};
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof, 0, Attempt::Need::kNothing};
    default:
      return {sslFailure(sslError), 0, Attempt::Need::kNothing};
  }
}

}  // namespace

Attempt TlsStream::tryRead(std::span<char> buffer) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n) == 1) return {{}, n};
  const int sslError = SSL_get_error(ssl_.get(), 0);
  Attempt failed = attemptAfter(sslError);
  // OpenSSL, told to ignore a TCP end without close_notify, reports it as a
  // close_notify; only the socket having ended tells the two apart.
  if (sslError == SSL_ERROR_ZERO_RETURN && BIO_eof(SSL_get_rbio(ssl_.get())) == 1) {
    failed.error = asio::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return failed;
}

Attempt TlsStream::tryWrite(std::span<const char> data) {
  // OpenSSL takes the next record only once the socket has taken the last, so
  // that what waits here stays within a record or two.
  if (Attempt sent = bio_.tryFlush(); sent.error || sent.need != Attempt::Need::kNothing) {
    return sent;
  }
  // A renegotiation that SSL_write carried on would fail on the peer's
  // application data in its midst: OpenSSL takes that only within SSL_read.
  if (SSL_in_init(ssl_.get())) return {{}, 0, Attempt::Need::kReadable};
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) return {{}, n};
  Attempt failed = attemptAfter(SSL_get_error(ssl_.get(), 0));
  ERR_clear_error();
  return failed;
}

Attempt TlsStream::trySendCloseNotify() {
  // A second SSL_shutdown would wait for the peer's close_notify, which the
  // relay reads instead.
  if (!(SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN)) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  Attempt sent = bio_.tryFlush();
  // A socket that cannot take the end lets it go no further.
  if (sent.error) return {};
  return sent;
}

Attempt TlsStream::trySendTcpEnd() {
  Attempt sent = bio_.tryFlush();
  if (sent.error) return {};
  if (sent.need != Attempt::Need::kNothing) return sent;
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  return {};
}

uint64_t TlsStream::bytesTakenIn() const { return BIO_number_read(SSL_get_rbio(ssl_.get())); }

void TlsStream::close() {
  bio_.detach();
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kelvane
