#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kelvane {

// Opens a listening socket on an address text. An empty host listens on every
// local address of both families (one socket on "::" that also takes IPv4),
// falling back to 0.0.0.0 where the machine has no IPv6.
asio::awaitable<Result<asio::ip::tcp::acceptor>> openListener(const std::string& address);

// Makes the listening socket `fd` (TCP of either family, or a Unix socket,
// which is held as TCP) `acceptor`'s; `fd` is closed on failure.
Status assignListener(UniqueFd fd, asio::ip::tcp::acceptor& acceptor);

}  // namespace kelvane
