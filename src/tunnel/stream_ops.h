#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <span>
#include <utility>

namespace kelvane {

// How a copy direction ended: a clean end of stream, or a failed read or write.
enum class DirectionEnd { kEndOfStream, kFailed };

// The time of the last byte moved in either direction of one relay; written
// and read on the relay's event loop only.
struct RelayActivity {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  void touch() { last = std::chrono::steady_clock::now(); }
};

// Plain TCP as a relay stream. Passing the end on shuts down the sending half;
// closing cancels whatever the other direction still waits for.
asio::awaitable<asio::error_code> awaitReadable(asio::ip::tcp::socket& socket);
asio::awaitable<asio::error_code> awaitWritable(asio::ip::tcp::socket& socket);
std::pair<asio::error_code, size_t> tryRead(asio::ip::tcp::socket& socket, std::span<char> buffer);
// A socket buffers nothing of its own; one read already takes all it holds.
inline bool holdsReadBytes(asio::ip::tcp::socket&) { return false; }
asio::awaitable<asio::error_code> writeAll(asio::ip::tcp::socket& socket,
                                           std::span<const char> data);
asio::awaitable<void> passOnEnd(asio::ip::tcp::socket& socket);
void closeStream(asio::ip::tcp::socket& socket);

}  // namespace kelvane
