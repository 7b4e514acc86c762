#pragma once

#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <cstddef>
#include <cstdint>

namespace kelvane {

// One attempt at a read or a write of a relay stream, which never blocks:
// bytes moved, or what the stream must wait for before the same attempt can go
// on, or the error that ended it (asio::error::eof at the peer's end of stream).
// A write that needs kReadable waits for a read of its own stream: a TLS
// stream in a handshake, which only reads carry on.
struct Attempt {
  enum class Need : uint8_t { kNothing, kReadable, kWritable };
  asio::error_code error;
  size_t bytes = 0;
  Need need = Need::kNothing;
};

}  // namespace kelvane
