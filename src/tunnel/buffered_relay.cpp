#include "tunnel/buffered_relay.h"

#include <chrono>
#include <utility>

#include "tunnel/buffered_relay_engine.h"
#include "tunnel/guards.h"
#include "tunnel/tcp_stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// What a relay of a connection holds besides its streams: the slot, and a TLS
// backend's settings, which its SSL object calls into.
struct SlotOwner {
  ConnectionSlot slot;
  std::unique_ptr<ClientTls> backendTls;  // null for a plain backend

  std::chrono::steady_clock::duration idleTimeout() const {
    return kelvane::idleTimeout(slot.tunnel().Listen);
  }
  void onCut(ConnectionSlot::CutHook hook, void* relay) { slot.onCut(hook, relay); }
  void relayEnded(Outcome outcome, const RelayTally& tally, const EndDetails& details) {
    slot.releaseAfterRelay(outcome, tally, details);
  }
};

template <typename Client, typename Backend>
void start(Client client, Backend backend, std::unique_ptr<ClientTls> backendTls,
           ConnectionSlot slot) {
  std::make_shared<BufferedRelay<Client, Backend, SlotOwner>>(
      std::move(client), std::move(backend), SlotOwner{std::move(slot), std::move(backendTls)})
      ->start();
}

}  // namespace

void startBufferedRelay(TlsStream client, tcp::socket backend, ConnectionSlot slot) {
  start(std::move(client), std::move(backend), nullptr, std::move(slot));
}

void startBufferedRelay(TlsStream client, TlsStream backend, std::unique_ptr<ClientTls> backendTls,
                        ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(backendTls), std::move(slot));
}

void startBufferedRelay(tcp::socket client, TlsStream backend,
                        std::unique_ptr<ClientTls> backendTls, ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(backendTls), std::move(slot));
}

}  // namespace kelvane
