#include "tunnel/connection.h"

#include <asio/this_coro.hpp>
#include <type_traits>

#include "cli/options.h"
#include "cli/status.h"
#include "tls/client_tls.h"
#include "tunnel/address.h"
#include "tunnel/buffered_relay.h"
#include "tunnel/client_source.h"
#include "tunnel/dialer.h"
#include "tunnel/event_loops.h"
#include "tunnel/plain_relay.h"
#include "tunnel/tcp_stream_ops.h"
#include "tunnel/tls_stream.h"

namespace kelvane {

using asio::ip::tcp;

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
  deadline.watch(backend.stream->socket());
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

asio::awaitable<bool> clientHandshake(tcp::socket&) { co_return true; }
asio::awaitable<bool> clientHandshake(TlsStream& client) {
  Status status = co_await client.handshake();
  co_return status.has_value();
}

// Where a TLS client's handshake stands when its backend is dialled.
enum class ClientHandshake {
  kAfterDial,  // still to come: it runs once the backend is there
  kDone,       // done before the dial, all its checks passed
};

// Hands both streams, the backend's TLS settings (null for a plain backend)
// and the connection's slot to a buffered relay once the client's handshake is
// done; a failed handshake closes both, backend first, without a report.
template <typename Backend, typename Client>
asio::awaitable<void> relayAfterHandshake(Client& client, Backend& backend,
                                          std::unique_ptr<ClientTls> backendTls,
                                          ConnectionSlot& slot, ClientHandshake handshake) {
  if (handshake == ClientHandshake::kAfterDial) {
    // Not `kAfterDial && !co_await ...`: g++ 12 miscompiles a co_await in an
    // operand of && (the tunnel's clients then went undialled).
    const bool handshaken = co_await clientHandshake(client);
    if (!handshaken) {
      closeStream(backend);
      closeStream(client);
      slot.release();
      co_return;
    }
  }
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
                                  ClientHandshake handshake = ClientHandshake::kAfterDial) {
  const Tunnel& tunnel = source.tunnel();
  const TCPConnect& connect = tunnel.Connect;
  if (connect.ConnectTLS) {
    auto backend = co_await dialTls(connect, tunnel.Name(), *source.backendRoots());
    if (!backend) {
      CheckError(backend.error(), false, -1, optMono, "Failed to dial to backend server: %s.",
                 tunnel.Name());
      closeStream(client);
      slot.release();
      co_return;
    }
    co_await relayAfterHandshake(client, *backend->stream, std::move(backend->settings), slot,
                                 handshake);
    co_return;
  }
  auto backend = co_await dialTcp(joinHostPort(connect.Addr, connect.Port), connect.Timeout);
  if (!backend) {
    CheckError(backend.error(), false, -1, optMono, "Failed to dial to backend server: %s.",
               tunnel.Name());
    closeStream(client);
    slot.release();
    co_return;
  }
  if constexpr (std::is_same_v<Client, tcp::socket>) {
    // Plain on both sides: the relay goes on without this task's frames.
    startPlainRelay(std::move(client), std::move(*backend), std::move(slot));
  } else {
    co_await relayAfterHandshake(client, *backend, nullptr, slot, handshake);
  }
}

}  // namespace

asio::awaitable<void> handleConn(tcp::socket client, std::shared_ptr<const ClientSource> source) {
  ConnectionSlot slot(source);
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  const ServerTls* serverTls = source->serverTls();
  if (!serverTls) {
    co_await serveClient(client, *source, slot);
    co_return;
  }
  SslPtr ssl(SSL_new(serverTls->context(EventLoops::callingLoop())));
  if (!ssl) {
    client.close(ignored);
    slot.release();
    co_return;
  }
  TlsStream tlsClient(std::move(client), std::move(ssl), TlsStream::Role::kServer);
  if (!serverTls->authenticatesBeforeDial()) {
    co_await serveClient(tlsClient, *source, slot);
    co_return;
  }
  // A client that never authenticates reaches no backend: nothing is dialled
  // (and nothing reported) for it.
  const bool handshaken = co_await clientHandshake(tlsClient);
  if (!handshaken) {
    tlsClient.close();
    slot.release();
    co_return;
  }
  co_await serveClient(tlsClient, *source, slot, ClientHandshake::kDone);
}

}  // namespace kelvane
