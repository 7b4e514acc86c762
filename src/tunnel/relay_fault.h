#pragma once

#include <asio/error_code.hpp>
#include <cstdint>
#include <string>

#include "observe/connection_report.h"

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

// Whether a relay stream's read failed on a fatal alert that its TLS peer sent.
bool isPeerAlert(const asio::error_code& error);

// What a relay tells at its end beyond its outcome: the bytes it wrote each
// way, whether it read any byte of either peer, and whether its end was the
// client's own (the client's end of stream came first, or a read of the
// client failed before any end).
struct RelayTally {
  uint64_t bytesUp = 0;    // written to the backend
  uint64_t bytesDown = 0;  // written to the client
  bool readNothing = false;
  bool clientLeftFirst = false;
};

// The outcome a relay's line shows. A client that left on its own before the
// relay read a byte either way is a balancer's check: a probe, or closed once
// it has completed a TLS handshake. Any other end keeps its outcome.
Outcome outcomeAfterRelay(Outcome outcome, const RelayTally& tally, bool clientSpoke);

}  // namespace kelvane
