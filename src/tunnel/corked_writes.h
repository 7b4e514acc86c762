#pragma once

#include <asio/ip/tcp.hpp>

namespace kelvane {

// Holds a socket's writes back in the kernel for one batch, then lets them go
// together. OpenSSL writes every TLS record to the socket on its own, and with
// TCP_NODELAY each would leave as a segment of its own: corked, the records of
// one batch leave in full-sized segments, and both ends handle fewer packets.
// Uncorked when the batch ends, however it ends, so that no byte waits for the
// kernel's cork timer.
class CorkedWrites {
 public:
  CorkedWrites(asio::ip::tcp::socket& socket, bool cork);
  ~CorkedWrites();
  CorkedWrites(const CorkedWrites&) = delete;
  CorkedWrites& operator=(const CorkedWrites&) = delete;

 private:
  asio::ip::tcp::socket* socket_;  // null when not corked
};

}  // namespace kelvane
