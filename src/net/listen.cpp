/*
 * Opens TCP listening sockets from an address text, or wraps a descriptor that is already
 * listening in an acceptor. openListener splits the text and then takes one of three ways: empty
 * host, numeric address or name lookup. Each ends in bindAndListen, which does the system calls in
 * order and reports the step that failed.
 */
#include "net/listen.h"

#include <sys/socket.h>

#include <asio/ip/v6_only.hpp>
#include <asio/this_coro.hpp>

#include "net/address.h"
#include "net/nothrow.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

Status bindAndListen(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                     const std::string& what) {
  asio::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(what + ": socket: " + ec.message(), ec.value());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Must come before bind. The system's default may limit an IPv6 socket to IPv6, so the option is
  // cleared explicitly.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    // A closed acceptor can be opened again, which the IPv4 attempt in openListener relies on
    // after a failed IPv6 bind.
    acceptor.close();
    return fail(what + ": bind: " + ec.message(), ec.value());
  }
  acceptor.listen(tcp::acceptor::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail(what + ": listen: " + ec.message(), ec.value());
  }
  return {};
}

}  // namespace

// The coroutine holds `address` by reference and starts only when awaited, so the caller's string
// must live until then.
asio::awaitable<Result<tcp::acceptor>> openListener(const std::string& address) {
  const std::string what = "listen tcp " + address;
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return fail(hostPort.error().wrap("listen tcp"));

  if (hostPort->host.empty()) {
    Status v6 = bindAndListen(acceptor, tcp::endpoint(tcp::v6(), hostPort->port), true, what);
    if (v6) co_return std::move(acceptor);
    // Only a missing IPv6 leads on to IPv4. Any other error, such as a port in use, is final.
    if (v6.error().errnum() != EAFNOSUPPORT && v6.error().errnum() != EADDRNOTAVAIL) {
      co_return fail(v6.error());
    }
    Status v4 = bindAndListen(acceptor, tcp::endpoint(tcp::v4(), hostPort->port), false, what);
    if (!v4) co_return fail(v4.error());
    co_return std::move(acceptor);
  }

  asio::error_code literalError;
  const asio::ip::address literal = asio::ip::make_address(hostPort->host, literalError);
  if (!literalError) {
    Status status = bindAndListen(acceptor, tcp::endpoint(literal, hostPort->port), false, what);
    if (!status) co_return fail(status.error());
    co_return std::move(acceptor);
  }
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(
      hostPort->host, std::to_string(hostPort->port),
      tcp::resolver::passive | tcp::resolver::numeric_service, nothrow);
  if (ec) co_return fail(what + ": lookup " + hostPort->host + ": " + ec.message());
  if (results.empty()) co_return fail(what + ": lookup " + hostPort->host + ": no address");
  // Only the first address that the lookup gives is bound, even when the name has several.
  Status status = bindAndListen(acceptor, results.begin()->endpoint(), false, what);
  if (!status) co_return fail(status.error());
  co_return std::move(acceptor);
}

Status assignListener(UniqueFd fd, tcp::acceptor& acceptor) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(Error::fromErrno("getsockname"));
  }
  asio::error_code ec;
  // The acceptor owns the descriptor only once assign succeeds, so `fd` lets go of it after that;
  // released earlier, it would leak on failure.
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return fail(ec.message(), ec.value());
  (void)fd.release();
  return {};
}

}  // namespace kelvane
