#include "tunnel/tcp_stream_ops.h"

#include <sys/socket.h>

#include <cerrno>

namespace kelvane {

using asio::ip::tcp;

namespace {

// Each call says itself that it must not block (MSG_DONTWAIT), so the socket
// needs no mode of its own: Asio's synchronous calls would block, holding a
// loop thread, unless the socket were set non-blocking at the user level, a
// system call more for every connection.
Attempt attempt(ssize_t n, Attempt::Need onWouldBlock) {
  if (n >= 0) return {{}, static_cast<size_t>(n), Attempt::Need::kNothing};
  // EWOULDBLOCK and EAGAIN are the same number here; both mean "not now".
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {{}, 0, onWouldBlock};
  return {asio::error_code(errno, asio::error::get_system_category()), 0, Attempt::Need::kNothing};
}

}  // namespace

Attempt tryRead(tcp::socket& socket, std::span<char> buffer) {
  if (buffer.empty()) return {};
  Attempt in = attempt(::recv(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT),
                       Attempt::Need::kReadable);
  if (!in.error && in.need == Attempt::Need::kNothing && in.bytes == 0) in.error = asio::error::eof;
  return in;
}

Attempt tryWrite(tcp::socket& socket, std::span<const char> data) {
  if (data.empty()) return {};
  return attempt(
      ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL),
      Attempt::Need::kWritable);
}

Attempt trySendEnd(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  return {};
}

void closeStream(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace kelvane
