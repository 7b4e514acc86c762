#pragma once

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <memory>

#include "config/records.h"
#include "tls/client_tls.h"
#include "tls/server_tls.h"
#include "tunnel/event_loops.h"

namespace kelvane {

// A tunnel's listening socket as the loops share it. The tunnel's accepting
// loop waits on it and hands each client to the next loop in turn; besides, a
// loop whose connection has just ended takes a waiting client straight from
// the socket, without a wait of its own (which would wake every loop for each
// client). Owns the listening socket, so that it stays open for as long as
// a connection from it may take clients from it, and holds what the tunnel's
// connections share: its tunnel record and the TLS pieces built once for it.
class ClientSource : public std::enable_shared_from_this<ClientSource> {
 public:
  // `acceptor` is open and listening.
  ClientSource(asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Tunnel> tunnel,
               std::shared_ptr<const ServerTls> serverTls,
               std::shared_ptr<const BackendRoots> backendRoots, EventLoops& loops);

  // For the accepting loop only; the others use the descriptor alone.
  asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  const Tunnel& tunnel() const { return *tunnel_; }
  // Null for a plain listener.
  const ServerTls* serverTls() const { return serverTls_.get(); }
  // What the TLS backend connections share; null exactly when the connect
  // side is plain.
  const BackendRoots* backendRoots() const { return backendRoots_.get(); }

  // Starts the task of `client`, accepted for loop `index`, there, from a
  // handler of its own.
  void startClient(size_t index, asio::ip::tcp::socket client) const;

  // On a loop's thread: accepts one client if one waits, and starts it on
  // this loop. Failures are left to the accepting loop, which reports them
  // and backs off; nothing is taken off the queue when they happen.
  void takeWaitingClient() const;

  // For the control socket: the listening descriptor (to hand to a daemon
  // taking over), whether clients are still taken, and the connections open.
  int descriptor() const { return listening_; }
  bool accepting() const { return accepting_.load(std::memory_order_acquire); }
  // Thread-safe: no loop takes a client after this; the accept loop ends.
  void stopAccepting();
  void connectionOpened() const { open_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() const { open_.fetch_sub(1, std::memory_order_relaxed); }
  int openConnections() const { return open_.load(std::memory_order_relaxed); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  const int listening_;
  const asio::ip::tcp protocol_;
  std::shared_ptr<const Tunnel> tunnel_;
  std::shared_ptr<const ServerTls> serverTls_;
  std::shared_ptr<const BackendRoots> backendRoots_;
  EventLoops& loops_;
  std::atomic<bool> accepting_{true};
  mutable std::atomic<int> open_{0};
};

}  // namespace kelvane
