#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "config/records.h"
#include "net/event_loops.h"
#include "tls/client_tls.h"
#include "tls/server_tls.h"

namespace kelvane {

// A tunnel's listening socket as the loops share it. The tunnel's accepting
// loop waits on it and hands each client to the next loop in turn; besides, a
// loop whose connection has just ended takes a waiting client straight from
// the socket, without a wait of its own (which would wake every loop for each
// client). Owns the listening socket, so that it stays open for as long as
// a connection from it may take clients from it, and holds what the tunnel's
// connections share: its tunnel record, its index among the configuration's
// tunnels, the TLS pieces built once for it, and the count of its connections
// when its listen side sets "max-connections".
class ClientSource : public std::enable_shared_from_this<ClientSource> {
 public:
  // `acceptor` is open and listening.
  ClientSource(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Tunnel> tunnel,
               uint32_t tunnelIndex, std::shared_ptr<const ServerTls> serverTls,
               std::shared_ptr<const BackendRoots> backendRoots, EventLoops& loops);

  // For the accepting loop only; the others use the descriptor alone.
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  const Tunnel& tunnel() const { return *tunnel_; }
  uint32_t tunnelIndex() const { return tunnelIndex_; }
  // Null for a plain listener.
  const ServerTls* serverTls() const { return serverTls_.get(); }
  // What the TLS backend connections share; null exactly when the connect
  // side is plain.
  const BackendRoots* backendRoots() const { return backendRoots_.get(); }

  // Starts the task of `client`, accepted from `peer` for loop `index`, there,
  // from a handler of its own.
  void startClient(size_t index, asio::ip::tcp::socket client,
                   const asio::ip::tcp::endpoint& peer) const;

  // On a loop's thread: accepts one client if one waits and the tunnel has
  // room for it, and starts it on this loop. Failures, and clients beyond the
  // tunnel's maximum, are left to the accepting loop, which reports them and
  // backs off or turns them away; nothing is taken off the queue then.
  void takeWaitingClient() const;

  // Takes a place for one more connection under the tunnel's max-connections;
  // false when the tunnel holds its maximum. Always true without the key.
  // Thread-safe.
  bool reservePlace() const;
  // Gives a connection's place back (its slot does, at its end). Thread-safe.
  void connectionEnded() const;

  // For the accepting loop: closes a client that found no place at once and
  // reports it as turned away; a warning, once a second at most, tells how
  // many were turned away since the one before.
  void turnAway(asio::ip::tcp::socket client, const asio::ip::tcp::endpoint& peer);

  // For the control socket: the listening descriptor (to hand to a daemon
  // taking over), whether clients are still taken, and the connections open.
  int descriptor() const { return listening_; }
  bool accepting() const { return accepting_.load(std::memory_order_acquire); }
  // Thread-safe: no loop takes a client after this; the accept loop ends.
  void stopAccepting();
  // Counted from accept to end when a limit or the control socket needs them.
  int openConnections() const {
    return static_cast<int>(connections_.load(std::memory_order_relaxed));
  }
  // Before the tunnels start: count every tunnel's connections, not only those
  // with a limit (the control socket drains and shows them).
  static void countEveryConnection();

 private:
  asio::ip::tcp::acceptor acceptor_;
  const int listening_;
  const asio::ip::tcp protocol_;
  std::shared_ptr<const Tunnel> tunnel_;
  const uint32_t tunnelIndex_;
  std::shared_ptr<const ServerTls> serverTls_;
  std::shared_ptr<const BackendRoots> backendRoots_;
  EventLoops& loops_;
  const uint32_t maxConnections_;  // 0: no limit
  mutable std::atomic<uint32_t> connections_{0};
  // The accepting loop's only: clients turned away since the last warning,
  // and when that was.
  uint64_t turnedAway_ = 0;
  bool warningDue_ = false;
  std::chrono::steady_clock::time_point lastWarning_{};
  asio::steady_timer warningTimer_;
  std::atomic<bool> accepting_{true};
};

}  // namespace kelvane
