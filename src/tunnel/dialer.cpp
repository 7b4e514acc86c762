#include "tunnel/dialer.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>
#include <tuple>

#include "tunnel/address.h"
#include "tunnel/nothrow.h"

namespace kelvane {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<Status> connectTcp(tcp::socket& socket, const std::string& address) {
  const std::string what = "dial tcp " + address;
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return hostPort.error().wrap("dial tcp");
  tcp::resolver resolver(socket.get_executor());
  // An empty host dials the local system, as getaddrinfo does for no name.
  auto [resolveError, endpoints] = co_await resolver.async_resolve(
      hostPort->host, std::to_string(hostPort->port), tcp::resolver::numeric_service, nothrow);
  if (resolveError) co_return Error(what + ": lookup: " + resolveError.message());
  // Each address in turn, opening the socket here: asio::async_connect reports a
  // socket it could not open (no descriptors left) as "Operation aborted".
  asio::error_code connectError = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    asio::error_code ignored;
    socket.close(ignored);
    asio::error_code openError;
    socket.open(entry.endpoint().protocol(), openError);
    if (openError) co_return Error(what + ": socket: " + openError.message(), openError.value());
    std::tie(connectError) = co_await socket.async_connect(entry.endpoint(), nothrow);
    if (!connectError) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return Status{};
    }
  }
  asio::error_code ignored;
  socket.close(ignored);
  co_return Error(what + ": connect: " + connectError.message(), connectError.value());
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
