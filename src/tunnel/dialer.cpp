#include "tunnel/dialer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <vector>

#include "tunnel/address.h"
#include "tunnel/nothrow.h"
#include "tunnel/tls_stream.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// Connects `socket` to a Unix stream socket. Such a connect completes at once
// or fails (EAGAIN: the listener's queue is full), so it needs no wait. The
// descriptor is held as a TCP socket, whose reads, writes and splices it
// serves all the same; TCP options then fail and are left unset.
Status connectUnix(tcp::socket& socket, std::string_view path) {
  const std::string what = "dial unix " + std::string(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail(what + ": the path is empty or longer than a socket address holds");
  }
  std::copy(path.begin(), path.end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(what + ": socket: " + std::strerror(errno), errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    return fail(what + ": connect: " + std::strerror(error), error);
  }
  asio::error_code ec;
  asio::error_code ignored;
  socket.close(ignored);
  socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(what + ": " + ec.message(), ec.value());
  }
  return {};
}

}  // namespace

asio::awaitable<Status> connectTcp(tcp::socket& socket, const std::string& address,
                                   DialDeadline* deadline) {
  if (auto path = unixSocketPath(address)) co_return connectUnix(socket, *path);
  const std::string what = "dial tcp " + address;
  auto hostPort = splitHostPort(address);
  if (!hostPort) co_return fail(hostPort.error().wrap("dial tcp"));
  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(hostPort->host, ec);
  if (!ec) {
    // An IP literal needs no lookup, nor a trip through the resolver's thread.
    endpoints.emplace_back(literal, hostPort->port);
  } else {
    tcp::resolver resolver(socket.get_executor());
    if (deadline) deadline->watchLookup(&resolver);
    // An empty host dials the local system, as getaddrinfo does for no name.
    auto [resolveError, results] = co_await resolver.async_resolve(
        hostPort->host, std::to_string(hostPort->port), tcp::resolver::numeric_service, nothrow);
    if (deadline) deadline->watchLookup(nullptr);
    if (resolveError) co_return fail(what + ": lookup: " + resolveError.message());
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Each address in turn, opening the socket here: a socket that cannot be
  // opened (no descriptors left) is reported as such.
  asio::error_code connectError = asio::error::host_not_found;
  asio::error_code ignored;
  for (const auto& endpoint : endpoints) {
    socket.close(ignored);
    asio::error_code openError;
    socket.open(endpoint.protocol(), openError);
    if (openError) co_return fail(what + ": socket: " + openError.message(), openError.value());
    std::tie(connectError) = co_await socket.async_connect(endpoint, nothrow);
    if (!connectError) {
      socket.set_option(tcp::no_delay(true), ignored);
      co_return Status{};
    }
    if (deadline && deadline->expired()) break;
  }
  socket.close(ignored);
  co_return fail(what + ": connect: " + connectError.message(), connectError.value());
}

struct DialDeadline::State {
  explicit State(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;
  TlsStream* stream = nullptr;
  tcp::resolver* resolver = nullptr;
  bool expired = false;
};

DialDeadline::DialDeadline(const asio::any_io_executor& executor, int seconds) {
  if (seconds <= 0) return;
  state_ = std::make_shared<State>(executor);
  state_->timer.expires_after(std::chrono::seconds(seconds));
  // The handler owns the state, so it may run after the dial has ended.
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    if (ec) return;
    state->expired = true;
    asio::error_code ignored;
    if (state->stream) state->stream->close();
    if (state->socket) state->socket->close(ignored);
    if (state->resolver) state->resolver->cancel();
  });
}

// NOLINTNEXTLINE(bugprone-exception-escape): an epoll reactor's cancel does not fail.
DialDeadline::~DialDeadline() {
  if (!state_) return;
  state_->socket = nullptr;
  state_->stream = nullptr;
  state_->resolver = nullptr;
  state_->timer.cancel();
}

void DialDeadline::watch(tcp::socket& socket) {
  if (!state_) return;
  state_->socket = &socket;
  state_->stream = nullptr;
}

void DialDeadline::watch(TlsStream& stream) {
  if (!state_) return;
  state_->stream = &stream;
  state_->socket = nullptr;
}

void DialDeadline::watchLookup(tcp::resolver* resolver) {
  if (state_) state_->resolver = resolver;
}

bool DialDeadline::expired() const { return state_ && state_->expired; }

Error dialTimeout(const std::string& address) {
  return Error("dial tcp " + address + ": i/o timeout", ETIMEDOUT);
}

asio::awaitable<Result<tcp::socket>> dialTcp(std::string address, int timeoutSeconds) {
  tcp::socket socket(co_await asio::this_coro::executor);
  DialDeadline deadline(socket.get_executor(), timeoutSeconds);
  deadline.watch(socket);
  Status status = co_await connectTcp(socket, address, &deadline);
  if (deadline.expired()) co_return fail(dialTimeout(address));
  if (!status) co_return fail(status.error());
  co_return std::move(socket);
}

}  // namespace kelvane
