#pragma once

#include <asio/error.hpp>
#include <asio/error_code.hpp>
#include <cstddef>

namespace kelvane {

// One attempt at a read or a write of a relay stream, which never blocks:
// bytes moved, or what the stream must wait for before the same attempt can go
// on, or the error that ended it (asio::error::eof at the peer's end of stream).
// kOtherDirection: the stream is in a handshake that the direction reading it
// must carry on; a write waits for that direction's next read.
struct Attempt {
  enum class Need { kNothing, kReadable, kWritable, kOtherDirection };
  asio::error_code error;
  size_t bytes = 0;
  Need need = Need::kNothing;
};

}  // namespace kelvane
