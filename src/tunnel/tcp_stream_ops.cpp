#include "tunnel/nothrow.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

asio::awaitable<asio::error_code> awaitReadable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
  co_return ec;
}

asio::awaitable<asio::error_code> awaitWritable(tcp::socket& socket) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
  co_return ec;
}

std::pair<asio::error_code, size_t> tryRead(tcp::socket& socket, std::span<char> buffer) {
  asio::error_code ec;
  // Asio's synchronous read reports would_block only for a socket that is
  // non-blocking at the user level; otherwise it waits inside, holding a
  // loop thread, and every connection on it, for as long as the peer stays quiet.
  // Setting the mode costs a system call each time, so only when it is not yet set.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  size_t n = socket.read_some(asio::buffer(buffer.data(), buffer.size()), ec);
  return {ec, n};
}

asio::awaitable<asio::error_code> writeAll(tcp::socket& socket, std::span<const char> data) {
  // Send at once and wait only when the socket is full: most writes complete
  // without a trip through the event loop.
  asio::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  while (!data.empty()) {
    size_t n = socket.write_some(asio::buffer(data.data(), data.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    data = data.subspan(n);
  }
  co_return asio::error_code();
}

asio::awaitable<void> passOnEnd(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  co_return;
}

void closeStream(tcp::socket& socket) {
  asio::error_code ignored;
  socket.close(ignored);
}

}  // namespace kelvane
