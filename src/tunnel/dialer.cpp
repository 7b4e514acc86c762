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

#include "net/address.h"
#include "net/event_loops.h"
#include "net/nothrow.h"
#include "tunnel/tcp_stream_ops.h"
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
  // Closes what the dial works on, so that its pending operation fails.
  void end() {
    asio::error_code ignored;
    if (stream) stream->close();
    if (socket) socket->close(ignored);
    if (resolver) resolver->cancel();
  }
  asio::steady_timer timer;
  tcp::socket* socket = nullptr;
  TlsStream* stream = nullptr;
  tcp::resolver* resolver = nullptr;
  bool expired = false;
};

DialDeadline::DialDeadline(const asio::any_io_executor& executor, int seconds)
    : state_(std::make_shared<State>(executor)) {
  if (seconds <= 0) return;
  state_->timer.expires_after(std::chrono::seconds(seconds));
  // The handler owns the state, so it may run after the dial has ended.
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    if (ec) return;
    state->expired = true;
    state->end();
  });
}

// NOLINTNEXTLINE(bugprone-exception-escape): an epoll reactor's cancel does not fail.
DialDeadline::~DialDeadline() {
  unwatch();
  state_->timer.cancel();
}

void DialDeadline::watch(tcp::socket& socket) {
  state_->socket = &socket;
  state_->stream = nullptr;
}

void DialDeadline::watch(TlsStream& stream) {
  state_->stream = &stream;
  state_->socket = nullptr;
}

void DialDeadline::watchLookup(tcp::resolver* resolver) { state_->resolver = resolver; }

void DialDeadline::unwatch() {
  state_->socket = nullptr;
  state_->stream = nullptr;
  state_->resolver = nullptr;
}

void DialDeadline::cut() { state_->end(); }

bool DialDeadline::expired() const { return state_->expired; }

Error dialTimeout(const std::string& address) {
  return Error("dial tcp " + address + ": i/o timeout", ETIMEDOUT);
}

asio::awaitable<Status> sendFirstBytes(tcp::socket& socket, std::string_view bytes) {
  // A non-blocking send: Asio's own write would wait inside the loop's thread,
  // out of reach of the dial's time-out, on a socket that cannot take it.
  while (!bytes.empty()) {
    const Attempt sent = tryWrite(socket, std::span<const char>(bytes.data(), bytes.size()));
    bytes.remove_prefix(sent.bytes);
    asio::error_code ec = sent.error;
    if (!ec && sent.need == Attempt::Need::kWritable) {
      auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, nothrow);
      ec = waitError;
    }
    if (ec) co_return fail("write: " + ec.message(), ec.value());
  }
  co_return Status{};
}

namespace {

asio::awaitable<Status> connectAndHandshake(tcp::socket& socket, const std::string& address,
                                            std::string_view firstBytes, TlsBackend& backend,
                                            SslPtr& ssl, DialDeadline& deadline) {
  Status connected = co_await connectTcp(socket, address, &deadline);
  if (!connected) co_return connected;
  // Before the ClientHello: a receiver reads a PROXY header off the bare TCP connection.
  Status sent = co_await sendFirstBytes(socket, firstBytes);
  if (!sent) co_return fail("dial tcp " + address + ": PROXY header: " + sent.error().text());
  backend.stream =
      std::make_unique<TlsStream>(std::move(socket), std::move(ssl), TlsStream::Role::kClient);
  backend.stream->describeFailure = &ClientTls::describeFailure;
  deadline.watch(*backend.stream);
  co_return co_await backend.stream->handshake();
}

}  // namespace

asio::awaitable<Result<TlsBackend>> dialTls(const TCPConnect& connect, const std::string& label,
                                            const BackendRoots& roots, std::string_view firstBytes,
                                            DialDeadline& deadline) {
  TlsBackend backend;
  auto settings = buildClientTls(connect, label, roots, EventLoops::callingLoop().value_or(0));
  if (!settings) co_return fail(settings.error());
  backend.settings = std::move(*settings);
  auto ssl = backend.settings->newSession();
  if (!ssl) co_return fail(ssl.error());
  const std::string address = joinHostPort(connect.Addr, connect.Port);
  tcp::socket socket(co_await asio::this_coro::executor);
  // One time-out covers connecting, the header and the handshake together.
  deadline.watch(socket);
  Status status =
      co_await connectAndHandshake(socket, address, firstBytes, backend, *ssl, deadline);
  if (deadline.expired()) status = fail(dialTimeout(address));
  if (!status) {
    if (backend.stream) backend.stream->close();
    deadline.unwatch();
    co_return fail(status.error());
  }
  co_return std::move(backend);
}

}  // namespace kelvane
