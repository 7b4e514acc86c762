#include "tunnel/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "tunnel/nothrow.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// What one read of the socket may take in: several full records.
constexpr size_t kReadAheadBytes = 64 * 1024;

// Bound on the retries of close_notify against a full send buffer.
constexpr int kCloseNotifyAttempts = 8;

asio::error_code sslFailure(int sslError) {
  if (sslError == SSL_ERROR_SYSCALL && errno != 0) {
    return asio::error_code(errno, asio::error::get_system_category());
  }
  // A TCP end without close_notify arrives as an unexpected EOF: a failure.
  return asio::error::connection_aborted;
}

}  // namespace

TlsStream::TlsStream(tcp::socket socket, SslPtr ssl, Role role)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  asio::error_code ignored;
  socket_.native_non_blocking(true, ignored);
  SSL_set_fd(ssl_.get(), socket_.native_handle());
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

asio::awaitable<Status> TlsStream::handshake() {
  for (;;) {
    // OpenSSL's error queue is per thread; leave nothing of an earlier call.
    ERR_clear_error();
    errno = 0;
    int result = SSL_do_handshake(ssl_.get());
    if (result == 1) co_return Status{};
    int sslError = SSL_get_error(ssl_.get(), result);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      asio::error_code ec;
      const bool ready = co_await waitFor(sslError, ec);
      if (ready) continue;
      co_return Error("tls: handshake: " + ec.message(), ec.value());
    }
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
    co_return Error(text);
  }
}

asio::awaitable<asio::error_code> TlsStream::awaitReadable() {
  // Decrypted bytes wait inside OpenSSL: read them at once. A record that has
  // only partly arrived (SSL_has_pending counts its bytes too) needs the socket;
  // returning for it would spin until the peer sends the rest.
  if (SSL_pending(ssl_.get()) > 0) co_return asio::error_code();
  // Read ahead may hold whole records not yet decrypted (after the handshake, say);
  // once a read has asked for more, what it holds is only part of a record.
  if (!needsSocket_ && SSL_has_pending(ssl_.get())) co_return asio::error_code();
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, nothrow);
  co_return ec;
}

asio::awaitable<asio::error_code> TlsStream::awaitWritable() {
  auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, nothrow);
  co_return ec;
}

std::pair<asio::error_code, size_t> TlsStream::tryRead(std::span<char> buffer) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
  needsSocket_ = false;
  if (result == 1) return {asio::error_code(), n};
  int sslError = SSL_get_error(ssl_.get(), result);
  ERR_clear_error();
  needsSocket_ = sslError == SSL_ERROR_WANT_READ;
  switch (sslError) {
    case SSL_ERROR_ZERO_RETURN:
      return {asio::error::eof, 0};
    case SSL_ERROR_WANT_READ:
      return {asio::error::would_block, 0};
    case SSL_ERROR_WANT_WRITE:
      // A renegotiation or key update wants to write first: wait until writable.
      return {asio::error::try_again, 0};
    default:
      return {sslFailure(sslError), 0};
  }
}

asio::awaitable<asio::error_code> TlsStream::writeAll(std::span<const char> data) {
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    if (result == 1) {
      data = data.subspan(n);
      continue;
    }
    int sslError = SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    asio::error_code ec;
    const bool ready = co_await waitFor(sslError, ec);
    if (!ready) co_return ec;
  }
  co_return asio::error_code();
}

asio::awaitable<void> TlsStream::sendCloseNotify() {
  for (int attempt = 0; attempt < kCloseNotifyAttempts; ++attempt) {
    ERR_clear_error();
    int result = SSL_shutdown(ssl_.get());
    if (result >= 0) break;  // sent; the peer's close_notify is read by the relay
    int sslError = SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    if (sslError != SSL_ERROR_WANT_WRITE) break;
    asio::error_code ec;
    const bool ready = co_await waitFor(sslError, ec);
    if (!ready) break;
  }
}

void TlsStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kelvane
