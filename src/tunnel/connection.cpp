#include "tunnel/connection.h"

#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <type_traits>

#include "cli/options.h"
#include "cli/status.h"
#include "observe/observer.h"
#include "tls/client_tls.h"
#include "tls/openssl_handles.h"
#include "tunnel/address.h"
#include "tunnel/buffered_relay.h"
#include "tunnel/client_source.h"
#include "tunnel/deadline.h"
#include "tunnel/dialer.h"
#include "tunnel/event_loops.h"
#include "tunnel/guards.h"
#include "tunnel/nothrow.h"
#include "tunnel/plain_relay.h"
#include "tunnel/proxy_exchange.h"
#include "tunnel/tcp_stream_ops.h"
#include "tunnel/tls_stream.h"

namespace kelvane {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A TLS backend connection and the settings its handshake callbacks use.
struct TlsBackend {
  std::unique_ptr<ClientTls> settings;
  std::unique_ptr<TlsStream> stream;
};

asio::awaitable<Status> connectAndHandshake(tcp::socket& socket, const std::string& address,
                                            TlsBackend& backend, SslPtr& ssl,
                                            DialDeadline& deadline) {
  Status connected = co_await connectTcp(socket, address, &deadline);
  if (!connected) co_return connected;
  backend.stream =
      std::make_unique<TlsStream>(std::move(socket), std::move(ssl), TlsStream::Role::kClient);
  backend.stream->describeFailure = &ClientTls::describeFailure;
  deadline.watch(*backend.stream);
  co_return co_await backend.stream->handshake();
}

asio::awaitable<Result<TlsBackend>> dialTls(const TCPConnect& connect, const std::string& label,
                                            const BackendRoots& roots) {
  TlsBackend backend;
  auto settings = buildClientTls(connect, label, roots, EventLoops::callingLoop().value_or(0));
  if (!settings) co_return fail(settings.error());
  backend.settings = std::move(*settings);
  auto ssl = backend.settings->newSession();
  if (!ssl) co_return fail(ssl.error());
  const std::string address = joinHostPort(connect.Addr, connect.Port);
  tcp::socket socket(co_await asio::this_coro::executor);
  // One time-out covers connecting and the handshake together.
  DialDeadline deadline(socket.get_executor(), connect.Timeout);
  deadline.watch(socket);
  Status status = co_await connectAndHandshake(socket, address, backend, *ssl, deadline);
  if (deadline.expired()) status = fail(dialTimeout(address));
  if (!status) {
    if (backend.stream) backend.stream->close();
    co_return fail(status.error());
  }
  co_return std::move(backend);
}

// Keep-alive probes on a side's socket when that side asks for them. Like
// TCP_NODELAY, a socket that refuses them relays all the same.
void keepAlive(tcp::socket& socket, const OptionalSeconds& idle) {
  if (idle.has_value()) (void)enableKeepalive(socket, *idle.value);
}

// How a connection that ends before it relays ends.
struct EarlyEnd {
  Outcome outcome = Outcome::kHandshakeFailed;
  EndDetails details;
};

// The end of a failed dial: its own time-out, or any other failure.
EarlyEnd dialFailed(const Error& error) {
  return {error.errnum() == ETIMEDOUT ? Outcome::kDialTimeout : Outcome::kDialFailed,
          {error.text(), {}}};
}

// The PROXY header a connect side with "proxy-protocol" owes its backend
// before the client's first byte; nothing is due without the key.
struct BackendHeader {
  bool due = false;
  std::optional<ProxyAddresses> addresses;  // none: a v1 UNKNOWN or a v2 LOCAL header
};

SSL* clientSsl(tcp::socket&) { return nullptr; }
SSL* clientSsl(TlsStream& client) { return client.ssl(); }

// Writes all of `data`; a fresh connection's socket takes a header at once,
// so the waits are for the odd full buffer or a TLS record in flight.
template <typename Stream>
asio::awaitable<Status> writeAll(Stream& stream, std::string_view data) {
  while (!data.empty() || holdsUnsentRecords(stream)) {
    const Attempt attempt = data.empty() ? tryFlush(stream) : tryWrite(stream, data);
    if (attempt.error) co_return fail("write: " + attempt.error.message(), attempt.error.value());
    data.remove_prefix(attempt.bytes);
    if (attempt.need == Attempt::Need::kNothing) continue;
    // No other direction runs yet: a handshake step the write waits for is a read.
    const auto wait =
        attempt.need == Attempt::Need::kWritable ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [ec] = co_await socketOf(stream).async_wait(wait, nothrow);
    if (ec) co_return fail("write: " + ec.message(), ec.value());
  }
  co_return Status{};
}

// Sends the due header ahead of the relay; false when the connection must end.
template <typename Backend, typename Client>
asio::awaitable<bool> sendBackendHeader(Backend& backend, Client& client,
                                        const BackendHeader& header, ConnectionSlot& slot) {
  if (!header.due) co_return true;
  const TCPConnect& connect = slot.tunnel().Connect;
  auto bytes = proxyHeaderFor(connect, header.addresses, clientSsl(client));
  Status sent = errorOf(bytes);
  if (sent) {
    // A backend that takes no bytes at all is held no longer than a dial.
    Deadline deadline(socketOf(backend).get_executor(), std::chrono::seconds(connect.Timeout),
                      [&backend] { closeStream(backend); });
    sent = co_await writeAll(backend, *bytes);
    if (deadline.expired()) sent = fail("write: i/o timeout", ETIMEDOUT);
  }
  if (sent) co_return true;
  closeStream(backend);
  closeStream(client);
  slot.release(Outcome::kRelayFailed, {"PROXY header: " + sent.error().text(), {}});
  co_return false;
}

// Reads the PROXY header that a listen side with "proxy-protocol" expects
// first, within its handshake time-out. Its source then stands for the
// client; a LOCAL header leaves the socket's own addresses. Nothing when it
// was read, else how the connection ends.
asio::awaitable<std::optional<EarlyEnd>> receiveProxyHeader(tcp::socket& client,
                                                            const tcp::endpoint& peer,
                                                            ConnectionSlot& slot,
                                                            BackendHeader& header) {
  const TCPListen& listen = slot.tunnel().Listen;
  // Checked when the tunnel started.
  const ProxyVersions versions = listenProxyVersions(*listen.ProxyProtocol).value();
  Deadline deadline(client.get_executor(), handshakeTimeout(listen),
                    [&client] { closeStream(client); });
  auto received = co_await readProxyHeader(client, versions);
  if (deadline.expired()) co_return EarlyEnd{Outcome::kProxyHeaderTimeout, {}};
  if (!received) co_return EarlyEnd{Outcome::kBadProxyHeader, {received.error().text(), {}}};
  if (received->addresses) {
    slot.clientIs(asioEndpoint(received->addresses->source));
    header.addresses = received->addresses;
  } else if (header.due) {
    header.addresses = socketAddresses(client, peer);
  }
  co_return std::nullopt;
}

// Runs a TLS client's handshake within the listen side's handshake time-out;
// nothing when it completed, else how the connection ends. Past the time-out
// `closeAll` closes what the connection holds (the backend first), which ends
// the handshake's wait. A plain client has no handshake.
template <typename CloseAll>
asio::awaitable<std::optional<EarlyEnd>> clientHandshake(tcp::socket&, const ConnectionSlot&,
                                                         CloseAll) {
  co_return std::nullopt;
}
template <typename CloseAll>
asio::awaitable<std::optional<EarlyEnd>> clientHandshake(TlsStream& client,
                                                         const ConnectionSlot& slot,
                                                         CloseAll closeAll) {
  const ServerTls& tls = *slot.source().serverTls();
  const Clock::time_point started = Clock::now();
  Deadline deadline(client.socket().get_executor(), handshakeTimeout(slot.tunnel().Listen),
                    closeAll);
  unsigned long firstError = 0;
  Status status = co_await client.handshake(&firstError);
  if (deadline.expired()) co_return EarlyEnd{Outcome::kHandshakeTimeout, {}};
  if (status) {
    observe::handshakeTook(slot.tunnelIndex(), Clock::now() - started);
    co_return std::nullopt;
  }
  ClientHandshakeFailure failure = tls.explainFailure(client.ssl(), firstError);
  EarlyEnd end{Outcome::kHandshakeFailed, {status.error().text(), std::move(failure.subject)}};
  if (failure.cause == ClientHandshakeFailure::Cause::kPolicy) {
    end.outcome = Outcome::kRejectedByPolicy;
  } else if (failure.cause == ClientHandshakeFailure::Cause::kPin) {
    end.outcome = Outcome::kRejectedByPin;
  }
  co_return end;
}

// Where a TLS client's handshake stands when its backend is dialled.
enum class ClientHandshake {
  kAfterDial,  // still to come: it runs once the backend is there
  kDone,       // done before the dial, all its checks passed
};

// Hands both streams, the backend's TLS settings (null for a plain backend)
// and the connection's slot to a buffered relay once the client's handshake is
// done; a failed handshake closes both, backend first, and ends the connection
// with its cause.
template <typename Backend, typename Client>
asio::awaitable<void> relayAfterHandshake(Client& client, Backend& backend,
                                          std::unique_ptr<ClientTls> backendTls,
                                          ConnectionSlot& slot, ClientHandshake handshake,
                                          const BackendHeader& header) {
  if (handshake == ClientHandshake::kAfterDial) {
    // Not `kAfterDial && co_await ...`: g++ 12 miscompiles a co_await in an
    // operand of && (the tunnel's clients then went undialled).
    std::optional<EarlyEnd> failed = co_await clientHandshake(client, slot, [&] {
      closeStream(backend);
      closeStream(client);
    });
    if (failed) {
      closeStream(backend);
      closeStream(client);
      slot.release(failed->outcome, failed->details);
      co_return;
    }
  }
  // After the handshake: a v2 header may carry what the client negotiated.
  if (!co_await sendBackendHeader(backend, client, header, slot)) co_return;
  if constexpr (std::is_same_v<Backend, TlsStream>) {
    startBufferedRelay(std::move(client), std::move(backend), std::move(backendTls),
                       std::move(slot));
  } else {
    startBufferedRelay(std::move(client), std::move(backend), std::move(slot));
  }
}

// Dials the backend of one client and relays; a relay that takes both streams
// over takes the slot too and goes on by itself, and every other path
// releases the slot once it has closed what it holds.
template <typename Client>
asio::awaitable<void> serveClient(Client& client, const ClientSource& source, ConnectionSlot& slot,
                                  const BackendHeader& header,
                                  ClientHandshake handshake = ClientHandshake::kAfterDial) {
  const Tunnel& tunnel = source.tunnel();
  const TCPConnect& connect = tunnel.Connect;
  const Clock::time_point dialStarted = Clock::now();
  if (connect.ConnectTLS) {
    auto backend = co_await dialTls(connect, tunnel.Name(), *source.backendRoots());
    if (!backend) {
      CheckError(backend.error(), false, -1, optMono, "Failed to dial to backend server: %s.",
                 tunnel.Name());
      closeStream(client);
      const EarlyEnd end = dialFailed(backend.error());
      slot.release(end.outcome, end.details);
      co_return;
    }
    observe::dialTook(slot.tunnelIndex(), Clock::now() - dialStarted);
    keepAlive(backend->stream->socket(), connect.Keepalive);
    co_await relayAfterHandshake(client, *backend->stream, std::move(backend->settings), slot,
                                 handshake, header);
    co_return;
  }
  auto backend = co_await dialTcp(joinHostPort(connect.Addr, connect.Port), connect.Timeout);
  if (!backend) {
    CheckError(backend.error(), false, -1, optMono, "Failed to dial to backend server: %s.",
               tunnel.Name());
    closeStream(client);
    const EarlyEnd end = dialFailed(backend.error());
    slot.release(end.outcome, end.details);
    co_return;
  }
  observe::dialTook(slot.tunnelIndex(), Clock::now() - dialStarted);
  keepAlive(*backend, connect.Keepalive);
  if constexpr (std::is_same_v<Client, tcp::socket>) {
    // Plain on both sides: the relay goes on without this task's frames.
    if (!co_await sendBackendHeader(*backend, client, header, slot)) co_return;
    startPlainRelay(std::move(client), std::move(*backend), std::move(slot));
  } else {
    co_await relayAfterHandshake(client, *backend, nullptr, slot, handshake, header);
  }
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket client, tcp::endpoint peer,
                                 std::shared_ptr<const ClientSource> source) {
  // A client of a Unix socket has no address to show.
  ConnectionSlot slot(source, peer.data()->sa_family == AF_UNIX ? tcp::endpoint() : peer);
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  keepAlive(client, source->tunnel().Listen.Keepalive);
  BackendHeader header;
  header.due = source->tunnel().Connect.ProxyProtocol.has_value();
  if (source->tunnel().Listen.ProxyProtocol.has_value()) {
    std::optional<EarlyEnd> failed = co_await receiveProxyHeader(client, peer, slot, header);
    if (failed) {
      closeStream(client);
      slot.release(failed->outcome, failed->details);
      co_return;
    }
  } else if (header.due) {
    header.addresses = socketAddresses(client, peer);
  }
  const ServerTls* serverTls = source->serverTls();
  if (!serverTls) {
    co_await serveClient(client, *source, slot, header);
    co_return;
  }
  SslPtr ssl(SSL_new(serverTls->context(EventLoops::callingLoop())));
  if (!ssl) {
    client.close(ignored);
    slot.release(Outcome::kHandshakeFailed,
                 {takeOpenSslErrors("tls: cannot create a connection"), {}});
    co_return;
  }
  TlsStream tlsClient(std::move(client), std::move(ssl), TlsStream::Role::kServer);
  if (!serverTls->authenticatesBeforeDial()) {
    co_await serveClient(tlsClient, *source, slot, header);
    co_return;
  }
  // A client that never authenticates reaches no backend: nothing is dialled
  // (and nothing reported but its end) for it.
  std::optional<EarlyEnd> failed =
      co_await clientHandshake(tlsClient, slot, [&tlsClient] { tlsClient.close(); });
  if (failed) {
    tlsClient.close();
    slot.release(failed->outcome, failed->details);
    co_return;
  }
  co_await serveClient(tlsClient, *source, slot, header, ClientHandshake::kDone);
}

}  // namespace kelvane
