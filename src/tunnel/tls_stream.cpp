#include "tunnel/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "tunnel/nothrow.h"
#include "tunnel/ready_wait.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// What one read of the socket may take in: several full records.
constexpr size_t kReadAheadBytes = 64 * 1024;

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
  makeNonBlocking(socket_);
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
    std::tie(ec) = co_await waitUntilReady(socket_, tcp::socket::wait_read, nothrow);
    co_return !ec;
  }
  if (sslError == SSL_ERROR_WANT_WRITE) {
    std::tie(ec) = co_await waitUntilReady(socket_, tcp::socket::wait_write, nothrow);
    co_return !ec;
  }
  ec = sslFailure(sslError);
  co_return false;
}

asio::awaitable<Status> TlsStream::handshake() {
  // The handshake tries the socket before it waits, and so does every later
  // read and write. Readiness the loop met before it began is what that try
  // finds.
  forgetReadiness(socket_);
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
  int result = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  return attemptAfter(result);
}

Attempt TlsStream::tryWrite(std::span<const char> data) {
  ERR_clear_error();
  errno = 0;
  size_t n = 0;
  if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) return {{}, n};
  int result = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  return attemptAfter(result);
}

Attempt TlsStream::trySendCloseNotify() {
  ERR_clear_error();
  int result = SSL_shutdown(ssl_.get());
  if (result >= 0) return {};  // sent; the peer's close_notify is read by the relay
  int sslError = SSL_get_error(ssl_.get(), result);
  ERR_clear_error();
  if (sslError == SSL_ERROR_WANT_WRITE) return {{}, 0, Attempt::Need::kWritable};
  return {};  // nothing more can be sent: the end goes no further
}

void TlsStream::close() {
  asio::error_code ignored;
  socket_.close(ignored);
}

}  // namespace kelvane
