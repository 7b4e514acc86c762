#pragma once

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// Line exchanges of the control socket on an event loop: every call waits
// through the loop (never blocking it) and ends by `deadline` at the latest,
// with an error whose errno is ETIMEDOUT then.
using ControlSocket = asio::local::stream_protocol::socket;
using LineDeadline = std::chrono::steady_clock::time_point;

// Writes all of `text`, with `passFd` (when not -1) passed alongside its first byte.
asio::awaitable<Status> sendLine(ControlSocket& socket, std::string_view text,
                                 LineDeadline deadline, int passFd = -1);

// Reads the next line (without its "\n"), keeping in `buffer` what came after
// it. An end of stream, a line beyond kMaxControlLine or the deadline is an
// error (ECONNRESET, EMSGSIZE, ETIMEDOUT).
asio::awaitable<Result<std::string>> receiveLine(ControlSocket& socket, std::string& buffer,
                                                 LineDeadline deadline);

// Deadlines from now.
inline LineDeadline after(std::chrono::milliseconds span) {
  return std::chrono::steady_clock::now() + span;
}

}  // namespace kelvane
