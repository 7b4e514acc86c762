#include "tunnel/client_source.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "tunnel/connection.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

tcp protocolOf(const tcp::acceptor& acceptor) {
  asio::error_code ignored;
  return acceptor.local_endpoint(ignored).protocol();
}

}  // namespace

ClientSource::ClientSource(tcp::acceptor acceptor, std::shared_ptr<const Tunnel> tunnel,
                           std::shared_ptr<const ServerTls> serverTls,
                           std::shared_ptr<const BackendRoots> backendRoots, EventLoops& loops)
    : acceptor_(std::move(acceptor)),
      listening_(acceptor_.native_handle()),
      protocol_(protocolOf(acceptor_)),
      tunnel_(std::move(tunnel)),
      serverTls_(std::move(serverTls)),
      backendRoots_(std::move(backendRoots)),
      loops_(loops) {
  // Taking a client must never block a loop that finds none waiting.
  asio::error_code ignored;
  acceptor_.native_non_blocking(true, ignored);
}

void ClientSource::startClient(size_t index, tcp::socket client) const {
  // Spawned by the loop that runs it, so that the connection's frames come
  // from that loop's heap and go back to it: made by the accepting loop, they
  // would all crowd its heap, and freeing them would take its lock from every
  // other loop.
  asio::post(loops_.loop(index),
             [source = shared_from_this(), client = std::move(client)]() mutable {
               const auto loop = client.get_executor();
               asio::co_spawn(loop, handleConn(std::move(client), source), asio::detached);
             });
}

void ClientSource::takeWaitingClient() const {
  const std::optional<size_t> here = EventLoops::callingLoop();
  if (!here || !accepting()) return;
  const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  tcp::socket client(loops_.loop(*here));
  asio::error_code ec;
  client.assign(protocol_, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Started from a handler of its own, not inside the end of the connection
  // before it.
  startClient(*here, std::move(client));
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
