#pragma once

#include <asio/ip/tcp.hpp>

#include "tunnel/connection_slot.h"

namespace kelvane {

// Relays between two plain sockets with splice(2), driven by readiness
// callbacks rather than coroutines, so that an idle connection costs two
// sockets and two pending waits, no coroutine frames. The relay owns both
// sockets, the pipes or buffers its directions hold while bytes are in flight,
// and the connection's slot; it behaves as the buffered relay does (half-close
// passed on, a failure ends both, the idle bound after a half-close) and ends
// in the same one step: backend closed, then client, pipes back, slot released.
void startPlainRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                     ConnectionSlot slot);

}  // namespace kelvane
