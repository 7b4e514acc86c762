#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/records.h"
#include "tunnel/event_loops.h"

namespace kelvane {

class DaemonControl;

// Opens a listening socket on an address text. An empty host listens on every
// local address of both families (one socket on "::" that also takes IPv4),
// falling back to 0.0.0.0 where the machine has no IPv6.
asio::awaitable<Result<asio::ip::tcp::acceptor>> openListener(const std::string& address);

// The task of one tunnel, the configuration's `index`th: opens its listener
// (or adopts the one `control` holds from the daemon before) and accepts
// connections for ever, placing each client's connection task on the next of
// `loops`. Returns only when the listener could not be opened (after
// reporting it).
asio::awaitable<void> initTunnel(std::shared_ptr<const Tunnel> tunnel, uint32_t index,
                                 EventLoops& loops, DaemonControl& control);

}  // namespace kelvane
