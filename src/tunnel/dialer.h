#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "common/error.h"

namespace kelvane {

// Connects to a "host:port" address text, trying each resolved address in
// turn. With `timeoutSeconds` > 0 the whole dial (resolution included) must
// finish within it; 0 or less sets no time-out of our own. The socket comes
// back with TCP_NODELAY set.
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(std::string address, int timeoutSeconds);

// Resolves and connects `socket`, which must be closed, without a time-out.
asio::awaitable<Status> connectTcp(asio::ip::tcp::socket& socket, const std::string& address);

// Runs `work` against a time-out of `timeoutSeconds` (none when <= 0); on
// expiry the work is cancelled and the result is an "i/o timeout" error.
asio::awaitable<Status> withTimeout(asio::awaitable<Status> work, int timeoutSeconds,
                                    const std::string& what);

}  // namespace kelvane
