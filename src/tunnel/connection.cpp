#include "tunnel/connection.h"

#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "cli/options.h"
#include "cli/status.h"
#include "net/address.h"
#include "net/event_loops.h"
#include "observe/observer.h"
#include "tls/client_tls.h"
#include "tls/openssl_handles.h"
#include "tunnel/buffered_relay.h"
#include "tunnel/client_source.h"
#include "tunnel/deadline.h"
#include "tunnel/dialer.h"
#include "tunnel/guards.h"
#include "tunnel/plain_relay.h"
#include "tunnel/proxy_exchange.h"
#include "tunnel/tcp_stream_ops.h"
#include "tunnel/tls_stream.h"

namespace kelvane {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How a connection that ends before it relays ends.
struct EarlyEnd {
  Outcome outcome = Outcome::kHandshakeFailed;
  EndDetails details;
};

// The result of one step of a connection: on to the next, or its end.
template <typename T = void>
using Step = std::expected<T, EarlyEnd>;

std::unexpected<EarlyEnd> endAs(Outcome outcome, EndDetails details = {}) {
  return std::unexpected(EarlyEnd{outcome, std::move(details)});
}

// What a connection holds until a relay takes it over: the client as accepted
// or as a TLS stream, and the backend once dialled. Where the connection ends
// early, closeAll ends them in one step, the backend first.
struct Held {
  explicit Held(tcp::socket accepted)
      : client(std::move(accepted)), backend(client.get_executor()) {}

  void closeAll() {
    asio::error_code ignored;
    if (tlsBackend.stream) tlsBackend.stream->close();
    backend.close(ignored);
    if (tlsClient) tlsClient->close();
    client.close(ignored);
  }

  tcp::socket client;  // moved into tlsClient on a TLS listener
  std::optional<TlsStream> tlsClient;
  tcp::socket backend;    // a plain backend, once dialled
  TlsBackend tlsBackend;  // a TLS backend, once dialled
};

// While a step waits: a cut of the connection runs `close`, which makes the
// pending operation fail, and the step then ends as the cut says.
template <typename Close>
class CutWhileWaiting {
 public:
  CutWhileWaiting(ConnectionSlot& slot, Close& close) : slot_(slot) {
    slot_.onCut([](void* held, Outcome) { (*static_cast<Close*>(held))(); }, &close);
  }
  ~CutWhileWaiting() { slot_.onCut(nullptr, nullptr); }
  CutWhileWaiting(const CutWhileWaiting&) = delete;
  CutWhileWaiting& operator=(const CutWhileWaiting&) = delete;

 private:
  ConnectionSlot& slot_;
};

// Between steps: a connection cut meanwhile (or made on a loop being cut)
// goes no further.
Step<> notCut(const ConnectionSlot& slot) {
  if (auto outcome = slot.cutOutcome()) return endAs(*outcome);
  return {};
}

// Keep-alive probes on a side's socket when that side asks for them. Like
// TCP_NODELAY, a socket that refuses them relays all the same.
void keepAlive(tcp::socket& socket, const OptionalSeconds& idle) {
  if (idle.has_value()) (void)enableKeepalive(socket, *idle.value);
}

// The PROXY header a connect side with "proxy-protocol" owes its backend
// before the client's first byte; nothing is due without the key.
struct BackendHeader {
  bool due = false;
  std::optional<ProxyAddresses> addresses;  // none: a v1 UNKNOWN or a v2 LOCAL header
};

// The header's bytes, with what the client's TLS handshake negotiated when it
// is done (a v2 header may carry its server name and ALPN protocol).
Step<std::string> headerBytes(Held& held, const ConnectionSlot& slot, const BackendHeader& header) {
  if (!header.due) return std::string();
  SSL* clientTls = held.tlsClient ? held.tlsClient->ssl() : nullptr;
  auto bytes = proxyHeaderFor(slot.tunnel().Connect, header.addresses, clientTls);
  if (!bytes) return endAs(Outcome::kRelayFailed, {"PROXY header: " + bytes.error().text(), {}});
  return std::move(*bytes);
}

// Reads the PROXY header that a listen side with "proxy-protocol" expects
// first, within what the handshake time-out leaves. Its source then stands
// for the client; a LOCAL header leaves the socket's own addresses.
asio::awaitable<Step<>> receiveProxyHeader(Held& held, const tcp::endpoint& peer,
                                           ConnectionSlot& slot, BackendHeader& header,
                                           TimeBudget& budget) {
  const TCPListen& listen = slot.tunnel().Listen;
  // Checked when the tunnel started.
  const ProxyVersions versions = listenProxyVersions(*listen.ProxyProtocol).value();
  auto close = [&held] { held.closeAll(); };
  const Clock::time_point started = Clock::now();
  Deadline deadline(held.client.get_executor(), budget.left(), close);
  CutWhileWaiting cut(slot, close);
  auto received = co_await readProxyHeader(held.client, versions);
  budget.spend(Clock::now() - started);
  if (deadline.expired()) co_return endAs(Outcome::kProxyHeaderTimeout);
  if (!received) {
    if (received.error().goneBeforeFirstByte) co_return endAs(Outcome::kProbe);
    co_return endAs(Outcome::kBadProxyHeader, {received.error().error.text(), {}});
  }
  if (received->addresses) {
    slot.clientIs(asioEndpoint(received->addresses->source));
    header.addresses = received->addresses;
  } else if (header.due) {
    header.addresses = socketAddresses(held.client, peer);
  }
  co_return Step<>{};
}

// Runs a TLS client's handshake within what the handshake time-out leaves.
// Past it, or on a cut, everything held is closed (the backend first), which
// ends the handshake's wait. A client gone before its first byte is a probe.
asio::awaitable<Step<>> clientHandshake(Held& held, ConnectionSlot& slot, TimeBudget& budget) {
  TlsStream& client = *held.tlsClient;
  auto close = [&held] { held.closeAll(); };
  const Clock::time_point started = Clock::now();
  Deadline deadline(client.socket().get_executor(), budget.left(), close);
  CutWhileWaiting cut(slot, close);
  unsigned long firstError = 0;
  Status status = co_await client.handshake(&firstError);
  budget.spend(Clock::now() - started);
  if (deadline.expired()) co_return endAs(Outcome::kHandshakeTimeout);
  if (status) {
    slot.clientSpoke();
    observe::handshakeTook(slot.tunnelIndex(), Clock::now() - started);
    co_return Step<>{};
  }
  if (client.bytesTakenIn() == 0) co_return endAs(Outcome::kProbe);
  ClientHandshakeFailure failure =
      slot.source().serverTls()->explainFailure(client.ssl(), firstError);
  EarlyEnd end{Outcome::kHandshakeFailed, {status.error().text(), std::move(failure.subject)}};
  if (failure.cause == ClientHandshakeFailure::Cause::kPolicy) {
    end.outcome = Outcome::kRejectedByPolicy;
  } else if (failure.cause == ClientHandshakeFailure::Cause::kPin) {
    end.outcome = Outcome::kRejectedByPin;
  }
  co_return std::unexpected(std::move(end));
}

// Dials the backend into `held` within the connect side's time-out; a TLS
// backend gets `firstBytes` (its PROXY header) ahead of the ClientHello. The
// one place where a backend out of reach is reported.
asio::awaitable<Step<>> dialBackend(Held& held, ConnectionSlot& slot, std::string_view firstBytes) {
  const Tunnel& tunnel = slot.tunnel();
  const TCPConnect& connect = tunnel.Connect;
  const std::string address = joinHostPort(connect.Addr, connect.Port);
  const Clock::time_point started = Clock::now();
  Status dialled;
  {
    DialDeadline deadline(held.client.get_executor(), connect.Timeout);
    auto close = [&deadline, &held] {
      deadline.cut();
      held.closeAll();
    };
    CutWhileWaiting cut(slot, close);
    if (connect.ConnectTLS) {
      auto backend = co_await dialTls(connect, tunnel.Name(), *slot.source().backendRoots(),
                                      firstBytes, deadline);
      dialled = errorOf(backend);
      if (backend) held.tlsBackend = std::move(*backend);
    } else {
      deadline.watch(held.backend);
      dialled = co_await connectTcp(held.backend, address, &deadline);
      if (deadline.expired()) dialled = fail(dialTimeout(address));
    }
  }
  if (auto outcome = slot.cutOutcome()) co_return endAs(*outcome);
  if (!dialled) {
    const Error& error = dialled.error();
    CheckError(error, false, -1, optMono, "Failed to dial to backend server: %s.", tunnel.Name());
    co_return endAs(error.errnum() == ETIMEDOUT ? Outcome::kDialTimeout : Outcome::kDialFailed,
                    {error.text(), {}});
  }
  observe::dialTook(slot.tunnelIndex(), Clock::now() - started);
  keepAlive(held.tlsBackend.stream ? held.tlsBackend.stream->socket() : held.backend,
            connect.Keepalive);
  co_return Step<>{};
}

// Sends a plain backend its header ahead of the relay; a backend that takes
// no bytes at all is held no longer than a dial.
asio::awaitable<Step<>> sendHeaderToPlainBackend(Held& held, ConnectionSlot& slot,
                                                 const BackendHeader& header) {
  if (!header.due) co_return Step<>{};
  auto bytes = headerBytes(held, slot, header);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto close = [&held] { held.closeAll(); };
  Deadline deadline(held.backend.get_executor(),
                    std::chrono::seconds(slot.tunnel().Connect.Timeout), close);
  CutWhileWaiting cut(slot, close);
  Status sent = co_await sendFirstBytes(held.backend, *bytes);
  if (deadline.expired()) sent = fail("write: i/o timeout", ETIMEDOUT);
  if (!sent) co_return endAs(Outcome::kRelayFailed, {"PROXY header: " + sent.error().text(), {}});
  co_return Step<>{};
}

// Whether a TLS client's handshake, with all its checks, comes before the
// dial: on a side that authenticates its clients or asks for it with
// "dial-after-handshake", and where a TLS backend's header, which goes out
// before its own handshake, is to carry the client's server name and ALPN.
bool handshakeBeforeDial(const ServerTls& tls, const Tunnel& tunnel, const BackendHeader& header) {
  const TCPConnect& connect = tunnel.Connect;
  return tls.authenticatesBeforeDial() || tunnel.Listen.DialAfterHandshake.value_or(false) ||
         (header.due && connect.ConnectTLS && connect.ProxyProtocolTlvs.value_or(false));
}

// The client's own steps before the dial: its PROXY header, and its TLS
// handshake where it comes first. Sets `handshakeDone` once no handshake is left.
asio::awaitable<Step<>> meetClient(Held& held, const tcp::endpoint& peer, ConnectionSlot& slot,
                                   BackendHeader& header, TimeBudget& budget, bool& handshakeDone) {
  const Tunnel& tunnel = slot.tunnel();
  if (tunnel.Listen.ProxyProtocol.has_value()) {
    Step<> received = co_await receiveProxyHeader(held, peer, slot, header, budget);
    if (!received) co_return received;
  } else if (header.due) {
    header.addresses = socketAddresses(held.client, peer);
  }
  const ServerTls* serverTls = slot.source().serverTls();
  handshakeDone = serverTls == nullptr;
  if (!serverTls) co_return Step<>{};
  SslPtr ssl(SSL_new(serverTls->context(EventLoops::callingLoop())));
  if (!ssl) {
    co_return endAs(Outcome::kHandshakeFailed,
                    {takeOpenSslErrors("tls: cannot create a connection"), {}});
  }
  held.tlsClient.emplace(std::move(held.client), std::move(ssl), TlsStream::Role::kServer);
  if (!handshakeBeforeDial(*serverTls, tunnel, header)) co_return Step<>{};
  // A client that never completes it reaches no backend.
  Step<> shook = co_await clientHandshake(held, slot, budget);
  handshakeDone = shook.has_value();
  co_return shook;
}

// The steps from accept to relay, in order. Fills `held` as it goes; every
// exit but the relay's start is an EarlyEnd, which handleConn ends.
asio::awaitable<Step<>> prepareRelay(Held& held, const tcp::endpoint& peer, ConnectionSlot& slot) {
  const Tunnel& tunnel = slot.tunnel();
  if (auto ok = notCut(slot); !ok) co_return ok;
  // One handshake time-out covers the PROXY header and the TLS handshake.
  TimeBudget handshakeBudget(handshakeTimeout(tunnel.Listen));
  BackendHeader header;
  header.due = tunnel.Connect.ProxyProtocol.has_value();
  bool handshakeDone = false;
  Step<> met = co_await meetClient(held, peer, slot, header, handshakeBudget, handshakeDone);
  if (!met) co_return met;
  if (auto ok = notCut(slot); !ok) co_return ok;
  // A TLS backend takes its header at the dial, before its own handshake.
  std::string firstBytes;
  if (tunnel.Connect.ConnectTLS) {
    auto bytes = headerBytes(held, slot, header);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    firstBytes = std::move(*bytes);
  }
  Step<> dialled = co_await dialBackend(held, slot, firstBytes);
  if (!dialled) co_return dialled;
  if (!handshakeDone) {
    Step<> shook = co_await clientHandshake(held, slot, handshakeBudget);
    if (!shook) co_return shook;
  }
  if (!tunnel.Connect.ConnectTLS) {
    // After the client's handshake: a v2 header may carry what it negotiated.
    Step<> sent = co_await sendHeaderToPlainBackend(held, slot, header);
    if (!sent) co_return sent;
  }
  co_return notCut(slot);
}

// Hands both streams, a TLS backend's settings and the slot to the relay,
// which goes on without this task's frames.
void startRelay(Held& held, ConnectionSlot& slot) {
  TlsBackend& tls = held.tlsBackend;
  if (held.tlsClient && tls.stream) {
    startBufferedRelay(std::move(*held.tlsClient), std::move(*tls.stream), std::move(tls.settings),
                       std::move(slot));
  } else if (held.tlsClient) {
    startBufferedRelay(std::move(*held.tlsClient), std::move(held.backend), std::move(slot));
  } else if (tls.stream) {
    startBufferedRelay(std::move(held.client), std::move(*tls.stream), std::move(tls.settings),
                       std::move(slot));
  } else {
    startPlainRelay(std::move(held.client), std::move(held.backend), std::move(slot));
  }
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket client, tcp::endpoint peer,
                                 std::shared_ptr<const ClientSource> source) {
  // A client of a Unix socket has no address to show. Declared before what it
  // holds: the streams' SSL objects use the source's contexts.
  ConnectionSlot slot(source, peer.data()->sa_family == AF_UNIX ? tcp::endpoint() : peer);
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  keepAlive(client, source->tunnel().Listen.Keepalive);
  Held held(std::move(client));
  Step<> ready = co_await prepareRelay(held, peer, slot);
  if (!ready) {
    held.closeAll();
    slot.release(ready.error().outcome, ready.error().details);
    co_return;
  }
  startRelay(held, slot);
}

}  // namespace kelvane
