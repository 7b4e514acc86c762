#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "tunnel/connection_slot.h"

namespace kelvane {

// The task of one client accepted from `source`: dials the tunnel's backend
// (over TLS when the connect side asks for it) within its time-out, completes
// the client's TLS handshake when the listener is a TLS server, and relays
// until both sides are done. A listen side that authenticates its clients
// before dialling (ServerTls::authenticatesBeforeDial) has the handshake done
// first and dials only for a client that passed it; any other dials first.
// Owns the client socket and the connection's slot: where no relay takes them
// over, closes the socket and then releases the slot with how it ended. A
// backend that cannot be reached is reported, a failed client handshake is
// not (beyond the connection's report).
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                 std::shared_ptr<const ClientSource> source);

}  // namespace kelvane
