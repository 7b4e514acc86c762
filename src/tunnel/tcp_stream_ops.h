#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <span>

#include "tunnel/attempt.h"

namespace kelvane {

// Sets the socket's descriptor non-blocking, as the calls between a relay's
// waits need, unless Asio already has (its connect does): each setting is a
// system call.
inline void makeNonBlocking(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ignored);
}

// Plain TCP as a relay stream.
Attempt tryRead(asio::ip::tcp::socket& socket, std::span<char> buffer);
Attempt tryWrite(asio::ip::tcp::socket& socket, std::span<const char> data);
// Passes the end of stream on: shuts down the sending half.
Attempt trySendEnd(asio::ip::tcp::socket& socket);
// A plain peer gets its FIN whether the other side's end came with a
// close_notify or without one.
inline Attempt trySendRaggedEnd(asio::ip::tcp::socket& socket) { return trySendEnd(socket); }
// A socket buffers nothing of its own; one read already takes all it holds,
// and a write sends at once or not at all.
inline bool holdsReadBytes(asio::ip::tcp::socket&) { return false; }
inline Attempt tryFlush(asio::ip::tcp::socket&) { return {}; }
inline bool holdsUnsentRecords(asio::ip::tcp::socket&) { return false; }
inline size_t unsentRecordBytes(asio::ip::tcp::socket&) { return 0; }
// A plain socket has no handshake, and its writes never wait for its reads.
inline uint64_t bytesTakenIn(asio::ip::tcp::socket&) { return 0; }
inline bool inHandshake(asio::ip::tcp::socket&) { return false; }
// A plain write goes to the socket in one piece.
inline bool writesInPieces(asio::ip::tcp::socket&, size_t) { return false; }
inline asio::ip::tcp::socket& socketOf(asio::ip::tcp::socket& socket) { return socket; }
// Closing cancels whatever waits on the socket.
void closeStream(asio::ip::tcp::socket& socket);

}  // namespace kelvane
