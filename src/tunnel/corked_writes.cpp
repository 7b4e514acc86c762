#include "tunnel/corked_writes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kelvane {
namespace {

bool setCork(asio::ip::tcp::socket& socket, int on) {
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

}  // namespace

CorkedWrites::CorkedWrites(asio::ip::tcp::socket& socket, bool cork)
    : socket_(cork && socket.is_open() && setCork(socket, 1) ? &socket : nullptr) {}

CorkedWrites::~CorkedWrites() {
  // A socket closed in the batch (a failed write) has nothing left to send.
  if (socket_ && socket_->is_open()) setCork(*socket_, 0);
}

}  // namespace kelvane
