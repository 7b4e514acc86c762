#include "control/async_lines.h"

#include <sys/socket.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>

#include "control/unix_socket.h"
#include "net/nothrow.h"

namespace kelvane {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<Status> sendLine(ControlSocket& socket, std::string_view text,
                                 LineDeadline deadline, int passFd) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = sendSome(socket.native_handle(), text, sent, passFd);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) co_return fail(Error::fromErrno("send"));
    auto woken = co_await (socket.async_wait(ControlSocket::wait_write, nothrow) ||
                           timer.async_wait(nothrow));
    if (woken.index() == 1) co_return fail("timed out", ETIMEDOUT);
    if (auto [ec] = std::get<0>(woken); ec) co_return fail("send: " + ec.message(), ec.value());
  }
  co_return Status{};
}

asio::awaitable<Result<std::string>> receiveLine(ControlSocket& socket, std::string& buffer,
                                                 LineDeadline deadline) {
  asio::steady_timer timer(socket.get_executor());
  timer.expires_at(deadline);
  auto done = co_await (asio::async_read_until(
                            socket, asio::dynamic_buffer(buffer, kMaxControlLine), '\n', nothrow) ||
                        timer.async_wait(nothrow));
  if (done.index() == 1) co_return fail("timed out", ETIMEDOUT);
  auto [ec, n] = std::get<0>(done);
  if (ec == asio::error::not_found) co_return fail("line too long", EMSGSIZE);
  if (ec == asio::error::eof) co_return fail("the other end closed the connection", ECONNRESET);
  if (ec) co_return fail("receive: " + ec.message(), ec.value());
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  co_return line;
}

}  // namespace kelvane
