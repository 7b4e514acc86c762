#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>

#include "tunnel/connection_slot.h"

namespace kelvane {

// The task of one client accepted from `source`: reads a PROXY header where
// the listen side expects one, dials the tunnel's backend (over TLS when the
// connect side asks for it, its own PROXY header first) within its time-out,
// completes the client's TLS handshake when the listener is a TLS server
// (before the dial where the side authenticates its clients or sets
// "dial-after-handshake", else after it), and hands both to a relay. Owns
// the client socket and the connection's slot: where no relay takes them
// over, closes what it holds and then releases the slot with how it ended.
// A backend that cannot be reached is reported, a failed client handshake is
// not (beyond the connection's report).
asio::awaitable<void> handleConn(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                 std::shared_ptr<const ClientSource> source);

}  // namespace kelvane
