#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

#include "common/error.h"
#include "config/records.h"

namespace kelvane {

// What a TLS client has for its handshake when the listen side does not say.
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{60};

// The listen side's bound on a TLS client's handshake: "handshake-timeout",
// kDefaultHandshakeTimeout when absent, zero (no bound) for 0.
std::chrono::seconds handshakeTimeout(const TCPListen& listen);

// The listen side's bound on a relay without a byte either way:
// "idle-timeout", zero (no bound) when absent.
std::chrono::seconds idleTimeout(const TCPListen& listen);

// The TCP keep-alive settings for "keepalive" seconds of idle.
struct KeepaliveProbes {
  int idle = 0;      // TCP_KEEPIDLE: seconds of quiet before the first probe
  int interval = 0;  // TCP_KEEPINTVL: seconds between unanswered probes
  int count = 0;     // TCP_KEEPCNT: unanswered probes before the connection is dropped
};
KeepaliveProbes keepaliveProbes(int idleSeconds);

// Turns keep-alive probes on for `socket` after `idleSeconds` of quiet.
Status enableKeepalive(asio::ip::tcp::socket& socket, int idleSeconds);

}  // namespace kelvane
