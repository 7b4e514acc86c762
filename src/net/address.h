#pragma once

#include <cstdint>
#include <optional>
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

// The address of a Unix socket is written "unix:/path" in place of a host; its
// port is not used.
inline constexpr std::string_view kUnixPrefix = "unix:";

// The path of a Unix socket address: of a host "unix:/path", or of the address
// text joinHostPort made of one ("[unix:/path]:port"). Nothing for any other.
std::optional<std::string_view> unixSocketPath(std::string_view hostOrAddress);

// Splits an address text back into host and numeric port. A host in brackets
// may hold ":"; one without may not; a second pair of brackets is an error.
Result<HostPort> splitHostPort(std::string_view address);

}  // namespace kelvane
