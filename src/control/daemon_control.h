#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"
#include "config/records.h"
#include "tunnel/event_loops.h"

namespace kelvane {

class ClientSource;

// The daemon's side of the control socket and of readiness. With "control"
// set, runDaemon calls startControl before the tunnels start: it takes the
// listeners over from a daemon that answers on the socket, or creates the
// socket. Every hook below does nothing when neither "control" nor
// NOTIFY_SOCKET is set, so such a daemon behaves as one without them.
void startControl(const Config& config, EventLoops& loops);

// From a tunnel's task: the listener taken over for `address`, when the
// daemon before this one passed one; an error (and `acceptor` untouched) otherwise.
Status adoptTakenListener(const std::string& address, asio::ip::tcp::acceptor& acceptor);

// From a tunnel's task, once its listener is open / once it has failed to
// start. When every tunnel has done one or the other, the takeover completes
// (or is given up when any failed) and the service manager hears READY=1.
void noteTunnelListening(const std::shared_ptr<ClientSource>& source, const std::string& address);
void noteTunnelFailed();

}  // namespace kelvane
