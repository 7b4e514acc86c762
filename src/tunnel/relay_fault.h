#pragma once

#include <asio/error_code.hpp>
#include <cstdint>
#include <string>

namespace kelvane {

// Why a relay failed, kept small until its end line is written: the side whose
// read, write or wait failed, the direction that call served (0 carries the
// backend's bytes to the client, "down"; 1 the client's, "up"), and the error
// (none for a relay stalled between two handshakes).
struct RelayFault {
  enum class Side : uint8_t { kClient, kBackend };
  enum class Action : uint8_t { kRead, kWrite, kWait };
  Side side = Side::kClient;
  Action action = Action::kRead;
  uint8_t direction = 0;
  asio::error_code error;
};

// The reason of a relay-failed line, with the bytes the relay still held for
// each peer: "client write (down): Broken pipe; unsent: 4096 down, 0 up".
std::string describeFault(const RelayFault& fault, uint64_t unsentDown, uint64_t unsentUp);

}  // namespace kelvane
