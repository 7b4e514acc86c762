#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/error.h"

namespace kelvane {

class ClientSource;

// What a tunnel's task tells the service it runs in, and asks of it: the
// service (the takeover and the count of tunnels started) lives above the
// tunnels, which know it only through this.
class TunnelHooks {
 public:
  virtual ~TunnelHooks() = default;
  // The listener handed over for `address` by the daemon before this one, now
  // `acceptor`'s; an error (and `acceptor` untouched) when none was.
  virtual Status adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor) = 0;
  // Once the tunnel's listener is open, before its first client.
  virtual void tunnelListening(const std::shared_ptr<ClientSource>& source,
                               const std::string& address) = 0;
  // Once the tunnel has failed to start (after reporting why).
  virtual void tunnelFailed() = 0;
};

}  // namespace kelvane
