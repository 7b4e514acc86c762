#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

namespace kelvane {

class DaemonControl;

// Accepts on the control socket for ever (until `acceptor` closes), serving
// each request on the first loop: status, stop and drain for the daemon's
// user and root, takeover as takeover.h says.
asio::awaitable<void> serveRequests(DaemonControl& control,
                                    asio::local::stream_protocol::acceptor& acceptor);

}  // namespace kelvane
