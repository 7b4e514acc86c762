#include "tunnel/socket_bio.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace kelvane {
namespace {

int create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Sends without waiting: the bytes taken, 0 when the socket is full, or -1 with
// errno set.
ssize_t sendNow(int socket, const char* data, size_t length) {
  ssize_t n = ::send(socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return n;
}

}  // namespace

SocketBio::SocketBio(SocketBio&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)),
      bio_(std::exchange(other.bio_, nullptr)),
      atEnd_(other.atEnd_),
      waiting_(std::move(other.waiting_)),
      start_(std::exchange(other.start_, 0)) {
  if (bio_) BIO_set_data(bio_, this);
}

BIO* SocketBio::bio() {
  // One method for the process, made on first use; OpenSSL only reads it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvane socket");
    if (m) {
      BIO_meth_set_read_ex(m, &SocketBio::read);
      BIO_meth_set_write_ex(m, &SocketBio::write);
      BIO_meth_set_ctrl(m, &SocketBio::control);
      BIO_meth_set_create(m, create);
    }
    return m;
  }();
  if (!bio_ && method) {
    bio_ = BIO_new(method);
    if (bio_) BIO_set_data(bio_, this);
  }
  return bio_;
}

long SocketBio::control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:  // OpenSSL flushes after each flight; writes send as they go
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketBio*>(BIO_get_data(bio))->atEnd_ ? 1 : 0;
    default:
      return 0;
  }
}

int SocketBio::read(BIO* bio, char* data, size_t length, size_t* taken) {
  auto* self = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->socket_ < 0) {
    errno = EBADF;
    return 0;
  }
  if (length == 0) return 0;
  ssize_t n = ::recv(self->socket_, data, length, MSG_DONTWAIT);
  if (n > 0) {
    *taken = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    self->atEnd_ = true;
  } else if (errno == EAGAIN || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

int SocketBio::write(BIO* bio, const char* data, size_t length, size_t* written) {
  auto* self = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->socket_ < 0) {
    errno = EBADF;
    return 0;
  }
  size_t sent = 0;
  if (self->empty()) {
    ssize_t n = sendNow(self->socket_, data, length);
    if (n < 0) return 0;  // errno says why
    sent = static_cast<size_t>(n);
  }
  if (sent < length) {
    if (self->waiting_.size() - self->start_ + (length - sent) > kLimit) {
      errno = ENOBUFS;
      return 0;
    }
    self->waiting_.append(data + sent, length - sent);
  }
  *written = length;
  return 1;
}

Attempt SocketBio::tryFlush() {
  while (!empty()) {
    if (socket_ < 0) return {asio::error::bad_descriptor, 0, Attempt::Need::kNothing};
    ssize_t n = sendNow(socket_, waiting_.data() + start_, waiting_.size() - start_);
    if (n < 0) {
      return {asio::error_code(errno, asio::error::get_system_category()), 0,
              Attempt::Need::kNothing};
    }
    if (n == 0) return {{}, 0, Attempt::Need::kWritable};
    start_ += static_cast<size_t>(n);
  }
  // An idle connection holds no buffer.
  std::string().swap(waiting_);
  start_ = 0;
  return {};
}

}  // namespace kelvane
