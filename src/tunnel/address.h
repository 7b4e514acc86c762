#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// The network address text of a host and a port: "[host]:port" when the host
// holds a ":" anywhere (an IPv6 literal), else "host:port"; an empty host gives
// ":port".
std::string joinHostPort(std::string_view host, int32_t port);

struct HostPort {
  std::string host;  // without brackets; empty: all local addresses / loopback
  uint16_t port = 0;
};

// Splits an address text back into host and numeric port. A host in brackets
// may hold ":"; one without may not; a second pair of brackets is an error.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace kelvane
