#include "tunnel/client_source.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "cli/options.h"
#include "cli/status.h"
#include "observe/observer.h"
#include "tunnel/connection.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// Turned-away clients are told of at most this often.
constexpr std::chrono::seconds kTurnedAwayWarningPeriod{1};

tcp protocolOf(const tcp::acceptor& acceptor) {
  asio::error_code ignored;
  return acceptor.local_endpoint(ignored).protocol();
}

}  // namespace

ClientSource::ClientSource(tcp::acceptor acceptor, std::shared_ptr<const Tunnel> tunnel,
                           uint32_t tunnelIndex, std::shared_ptr<const ServerTls> serverTls,
                           std::shared_ptr<const BackendRoots> backendRoots, EventLoops& loops)
    : acceptor_(std::move(acceptor)),
      listening_(acceptor_.native_handle()),
      protocol_(protocolOf(acceptor_)),
      tunnel_(std::move(tunnel)),
      tunnelIndex_(tunnelIndex),
      serverTls_(std::move(serverTls)),
      backendRoots_(std::move(backendRoots)),
      loops_(loops),
      maxConnections_(static_cast<uint32_t>(tunnel_->Listen.MaxConnections.value_or(0))),
      warningTimer_(acceptor_.get_executor()) {
  // Taking a client must never block a loop that finds none waiting.
  asio::error_code ignored;
  acceptor_.native_non_blocking(true, ignored);
}

void ClientSource::startClient(size_t index, tcp::socket client, const tcp::endpoint& peer) const {
  // Spawned by the loop that runs it, so that the connection's frames come
  // from that loop's heap and go back to it: made by the accepting loop, they
  // would all crowd its heap, and freeing them would take its lock from every
  // other loop.
  asio::post(loops_.loop(index),
             [source = shared_from_this(), client = std::move(client), peer]() mutable {
               const auto loop = client.get_executor();
               asio::co_spawn(loop, handleConn(std::move(client), peer, source), asio::detached);
             });
}

void ClientSource::takeWaitingClient() const {
  const std::optional<size_t> here = EventLoops::callingLoop();
  if (!here || !accepting() || !reservePlace()) return;
  tcp::endpoint peer;
  socklen_t length = static_cast<socklen_t>(peer.capacity());
  const int fd = ::accept4(listening_, peer.data(), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    connectionEnded();
    return;
  }
  peer.resize(length);
  tcp::socket client(loops_.loop(*here));
  asio::error_code ec;
  client.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    connectionEnded();
    return;
  }
  // Started from a handler of its own, not inside the end of the connection
  // before it.
  startClient(*here, std::move(client), peer);
}

namespace {
// Set once before the tunnels start, read by every loop.
std::atomic<bool> countingEveryConnection{false};
}  // namespace

void ClientSource::countEveryConnection() {
  countingEveryConnection.store(true, std::memory_order_relaxed);
}

bool ClientSource::reservePlace() const {
  if (maxConnections_ == 0) {
    // Without a limit no loop waits on the count: taken only when shown.
    if (countingEveryConnection.load(std::memory_order_relaxed)) {
      connections_.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
  }
  uint32_t held = connections_.load(std::memory_order_relaxed);
  do {
    if (held >= maxConnections_) return false;
  } while (!connections_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

void ClientSource::connectionEnded() const {
  if (maxConnections_ != 0 || countingEveryConnection.load(std::memory_order_relaxed)) {
    connections_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void ClientSource::turnAway(tcp::socket client, const tcp::endpoint& peer) {
  observe::accepted(tunnelIndex_);
  asio::error_code ignored;
  client.close(ignored);
  ConnectionReport report;
  report.tunnel = tunnelIndex_;
  report.client = peer;
  report.outcome = Outcome::kTurnedAway;
  observe::ended(report);
  ++turnedAway_;
  if (warningDue_) return;
  // The first client turned away after a quiet period is told of at once; the
  // ones that follow within the period are gathered into the next warning.
  warningDue_ = true;
  warningTimer_.expires_at(
      std::max(std::chrono::steady_clock::now(), lastWarning_ + kTurnedAwayWarningPeriod));
  warningTimer_.async_wait([this, keep = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    warningDue_ = false;
    lastWarning_ = std::chrono::steady_clock::now();
    OutputError(false, -1, optMono,
                "Turned away %d client(s) of tunnel %s, which holds its max-connections of %d.",
                std::exchange(turnedAway_, 0), tunnel_->Name(), maxConnections_);
  });
}

void ClientSource::stopAccepting() {
  accepting_.store(false, std::memory_order_release);
  // The socket stays open (a daemon that took it over accepts on it); only
  // the pending accept ends, on the loop that owns the acceptor.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->acceptor_.cancel(ignored);
  });
}

}  // namespace kelvane
