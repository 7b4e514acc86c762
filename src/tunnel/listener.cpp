#include "tunnel/listener.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <chrono>

#include "cli/options.h"
#include "cli/status.h"
#include "net/address.h"
#include "net/listen.h"
#include "net/nothrow.h"
#include "net/unix_listener.h"
#include "tls/client_tls.h"
#include "tls/custom_settings.h"
#include "tls/server_tls.h"
#include "tls/tls_settings.h"
#include "tunnel/client_source.h"
#include "tunnel/proxy_exchange.h"
#include "tunnel/tunnel_hooks.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// After a failed accept (descriptors exhausted, say), wait before trying again
// instead of spinning: from kFirstBackoff doubling up to kMaxBackoff.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// A PROXY protocol or Unix socket setting the engine cannot follow stops the
// process at start.
void checkEndSettings(const Tunnel& tunnel, const std::string& label) {
  if (tunnel.Listen.ProxyProtocol.has_value()) {
    CheckError(errorOf(listenProxyVersions(*tunnel.Listen.ProxyProtocol)), true, 2, optMono,
               "Tunnel %s listen settings is invalid.", label);
  }
  CheckError(checkConnectProxy(tunnel.Connect), true, 2, optMono,
             "Tunnel %s connect settings is invalid.", label);
  if (tunnel.Listen.UnixMode.has_value()) {
    CheckError(errorOf(unixSocketMode(*tunnel.Listen.UnixMode)), true, 2, optMono,
               "Tunnel %s listen settings is invalid.", label);
  }
}

// The listener of a listen side: a Unix socket for "unix:/path", with its
// "unix-mode" (checked at start), else TCP.
asio::awaitable<Result<tcp::acceptor>> openSide(const TCPListen& listen, const std::string& address,
                                                TunnelHooks& hooks) {
  // Handed over by the daemon before this one: the same socket, file and all.
  tcp::acceptor taken(co_await asio::this_coro::executor);
  if (Status adopted = hooks.adoptListener(address, taken); adopted) {
    if (const auto path = unixSocketPath(listen.Addr)) adoptUnixSocket(std::string(*path));
    co_return std::move(taken);
  }
  if (const auto path = unixSocketPath(listen.Addr)) {
    std::optional<mode_t> mode;
    if (listen.UnixMode.has_value()) mode = unixSocketMode(*listen.UnixMode).value();
    const auto executor = co_await asio::this_coro::executor;
    co_return openUnixListener(executor, std::string(*path), mode);
  }
  co_return co_await openListener(address);
}

}  // namespace

asio::awaitable<void> initTunnel(std::shared_ptr<const Tunnel> tunnel, uint32_t index,
                                 EventLoops& loops, TunnelHooks& hooks) {
  const std::string address = joinHostPort(tunnel->Listen.Addr, tunnel->Listen.Port);
  const std::string label = tunnel->Name();
  checkEndSettings(*tunnel, label);
  std::shared_ptr<const BackendRoots> backendRoots;
  if (tunnel->Connect.ConnectTLS) {
    // Checked once here so that an invalid text stops the process at start;
    // it is applied for real per connection.
    TlsSettings throwaway;
    CheckError(applyCustom(tunnel->Connect.Custom, throwaway), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", label);
    // Parsed once: a CA bundle costs far more to parse than a handshake.
    backendRoots = buildBackendRoots(tunnel->Connect, loops.count());
  }
  std::shared_ptr<const ServerTls> serverTls;
  if (tunnel->Listen.Certs && !tunnel->Listen.Certs->empty()) {
    ServerTlsBuild build = buildServerTls(tunnel->Listen, label);
    if (build.outcome == ServerTlsBuild::Outcome::kInvalidCustom) {
      CheckError(build.error, true, 2, optMono, "Tunnel %s listen settings is invalid.", label);
    }
    if (build.outcome == ServerTlsBuild::Outcome::kFailed) {
      CheckError(build.error, false, -1, optMono, "Failed to start tunnel: %s.", label);
      hooks.tunnelFailed();
      co_return;
    }
    serverTls = std::move(build.tls);
  }
  auto acceptor = co_await openSide(tunnel->Listen, address, hooks);
  if (!acceptor) {
    CheckError(acceptor.error(), false, -1, optMono, "Failed to start tunnel: %s.", label);
    hooks.tunnelFailed();
    co_return;
  }
  auto source = std::make_shared<ClientSource>(std::move(*acceptor), tunnel, index, serverTls,
                                               backendRoots, loops);
  hooks.tunnelListening(source, address);
  asio::steady_timer backoffTimer(source->acceptor().get_executor());
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;
  while (source->accepting()) {
    const size_t target = loops.inTurn();
    auto [ec, client] = co_await source->acceptor().async_accept(loops.loop(target), peer, nothrow);
    if (ec) {
      if (!source->accepting()) co_return;
      CheckError(Error("accept tcp " + address + ": " + ec.message(), ec.value()), false, -1,
                 optMono, "Failed to build connect from client: %s.", label);
      backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    // Beyond the tunnel's maximum a client is closed at once: left waiting in
    // the queue it would wake this loop again and again.
    if (!source->reservePlace()) {
      source->turnAway(std::move(client), peer);
      continue;
    }
    source->startClient(target, std::move(client), peer);
  }
}

}  // namespace kelvane
