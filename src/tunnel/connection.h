#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "config/records.h"

namespace kelvane {

// The task of one accepted client: dials the tunnel's backend within its
// time-out and relays until both sides are done. Owns the client socket and
// closes it on every path; a backend that cannot be reached is reported.
asio::awaitable<void> handleConn(asio::ip::tcp::socket client,
                                 std::shared_ptr<const Tunnel> tunnel);

}  // namespace kelvane
