#include "tunnel/record_outbox.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelvane {
namespace {

long control(BIO*, int command, long, void*) {
  // OpenSSL flushes after each flight; the outbox sends as it goes.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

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

BIO* RecordOutbox::newBio() {
  // One method for the process, made on first use; OpenSSL only reads it.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "record outbox");
    if (m) {
      BIO_meth_set_write_ex(m, &RecordOutbox::write);
      BIO_meth_set_ctrl(m, control);
      BIO_meth_set_create(m, create);
    }
    return m;
  }();
  BIO* bio = method ? BIO_new(method) : nullptr;
  if (bio) BIO_set_data(bio, this);
  return bio;
}

int RecordOutbox::write(BIO* bio, const char* data, size_t length, size_t* written) {
  auto* box = static_cast<RecordOutbox*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (box->socket_ < 0) {
    errno = EBADF;
    return 0;
  }
  size_t sent = 0;
  if (box->empty()) {
    ssize_t n = sendNow(box->socket_, data, length);
    if (n < 0) return 0;  // errno says why
    sent = static_cast<size_t>(n);
  }
  if (sent < length) {
    if (box->waiting_.size() - box->start_ + (length - sent) > kLimit) {
      errno = ENOBUFS;
      return 0;
    }
    box->waiting_.append(data + sent, length - sent);
  }
  *written = length;
  return 1;
}

Attempt RecordOutbox::tryFlush() {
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
