#include "tunnel/dialer.h"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "tunnel/address.h"
#include "tunnel/nothrow.h"

namespace kelvane {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Status> connectTcp(tcp::socket& socket, const std::string& address) {
  const std::string what = "dial tcp " + address;
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return hostPort.error().wrap("dial tcp");
  asio::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(hostPort->host, ec);
  if (!ec) {
    // An IP literal needs no lookup, nor a trip through the resolver's thread.
    std::tie(ec) = co_await socket.async_connect(tcp::endpoint(literal, hostPort->port), nothrow);
  } else {
    tcp::resolver resolver(socket.get_executor());
    // An empty host dials the local system, as getaddrinfo does for no name.
    auto [resolveError, endpoints] = co_await resolver.async_resolve(
        hostPort->host, std::to_string(hostPort->port), tcp::resolver::numeric_service, nothrow);
    if (resolveError) co_return Error(what + ": lookup: " + resolveError.message());
    std::tie(ec, std::ignore) = co_await asio::async_connect(socket, endpoints, nothrow);
  }
  if (ec) co_return Error(what + ": connect: " + ec.message(), ec.value());
  socket.set_option(tcp::no_delay(true), ec);
  co_return Status{};
}

asio::awaitable<Status> withTimeout(asio::awaitable<Status> work, int timeoutSeconds,
                                    const std::string& what) {
  if (timeoutSeconds <= 0) co_return co_await std::move(work);
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::seconds(timeoutSeconds));
  auto outcome = co_await (std::move(work) || timer.async_wait(nothrow));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return Error(what + ": i/o timeout", ETIMEDOUT);
}

asio::awaitable<Result<tcp::socket>> dialTcp(std::string address, int timeoutSeconds) {
  tcp::socket socket(co_await asio::this_coro::executor);
  Status status = co_await withTimeout(connectTcp(socket, address), timeoutSeconds,
                                       "dial tcp " + address);
  if (status) co_return fail(*status);
  co_return std::move(socket);
}

}  // namespace kelvane
