#include "tunnel/corked_writes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <asio/socket_base.hpp>

namespace kelvane {
namespace {

using Cork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

}  // namespace

CorkedWrites::CorkedWrites(asio::ip::tcp::socket& socket, bool cork)
    : socket_(cork ? &socket : nullptr) {
  if (!socket_) return;
  asio::error_code ec;
  socket_->set_option(Cork(true), ec);
  if (ec) socket_ = nullptr;
}

CorkedWrites::~CorkedWrites() {
  if (!socket_) return;
  // A socket closed in the batch (a failed write) has nothing left to send.
  asio::error_code ignored;
  socket_->set_option(Cork(false), ignored);
}

}  // namespace kelvane
