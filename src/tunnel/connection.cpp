#include "tunnel/connection.h"

#include "cli/options.h"
#include "cli/status.h"
#include "tunnel/address.h"
#include "tunnel/dialer.h"
#include "tunnel/relay.h"

namespace kelvane {

using asio::ip::tcp;

asio::awaitable<void> handleConn(tcp::socket client, std::shared_ptr<const Tunnel> tunnel) {
  asio::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  const TCPConnect& connect = tunnel->Connect;
  auto backend = co_await dialTcp(joinHostPort(connect.Addr, connect.Port), connect.Timeout);
  if (!backend) {
    CheckError(backend.error(), false, -1, optMono, "Failed to dial to backend server: %s.",
               tunnel->Name());
    client.close(ignored);
    co_return;
  }
  co_await pipeAndClose(client, *backend);
}

}  // namespace kelvane
