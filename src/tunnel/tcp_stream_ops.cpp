#include "tunnel/stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// Asio's synchronous calls report would_block only for a socket that is
// non-blocking at the user level; otherwise they wait inside, holding a loop
// thread, and every connection on it, for as long as the peer stays quiet.
// Setting the mode costs a system call each time, so only when it is not yet set.
void makeNonBlocking(tcp::socket& socket, asio::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
}

Attempt attempt(asio::error_code ec, size_t n, Attempt::Need onWouldBlock) {
  // EWOULDBLOCK and EAGAIN are the same number here; both mean "not now".
  if (ec == asio::error::would_block || ec == asio::error::try_again) return {{}, 0, onWouldBlock};
  return {ec, n, Attempt::Need::kNothing};
}

}  // namespace

Attempt tryRead(tcp::socket& socket, std::span<char> buffer) {
  asio::error_code ec;
  makeNonBlocking(socket, ec);
  size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  return attempt(ec, n, Attempt::Need::kReadable);
}

Attempt tryWrite(tcp::socket& socket, std::span<const char> data) {
  asio::error_code ec;
  makeNonBlocking(socket, ec);
  size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
  return attempt(ec, n, Attempt::Need::kWritable);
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
