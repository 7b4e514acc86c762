/*
 * Turns a host and port into one address text and back, and picks the path out of a Unix socket
 * address. Brackets carry the meaning between the two directions: a host with a colon is wrapped
 * when joined, and splitting accepts colons in a host only inside brackets. Nothing here keeps
 * state.
 */
#include "net/address.h"

namespace kelvane {

std::string joinHostPort(std::string_view host, int32_t port) {
  // Appended piece by piece: g++ 12 at -O3 warns, wrongly, about a literal
  // joined to a temporary string.
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string text;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

Result<HostPort> splitHostPort(std::string_view address) {
  const std::string quoted = "address " + std::string(address);
  HostPort out;
  std::string_view portText;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail(quoted + ": missing ']' in address");
    // For "[::1]:80" close is 4, so the three characters "::1" are the host and the port text
    // starts at index 6.
    std::string_view host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(quoted + ": unexpected '[' in address");
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(quoted + ": missing port in address");
    }
    out.host = std::string(host);
    portText = address.substr(close + 2);
  } else {
    // The last colon ends the host; an earlier one makes the text ambiguous, so "::1:80" is
    // refused below.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(quoted + ": missing port in address");
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail(quoted + ": too many colons in address");
    }
    if (host.find_first_of("[]") != std::string_view::npos) {
      return fail(quoted + ": unexpected '[' in address");
    }
    out.host = std::string(host);
    portText = address.substr(colon + 1);
  }
  // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
  // Leading zeros count as digits: "00080" gives 80.
  if (portText.empty() || portText.size() > 5) return fail(quoted + ": invalid port");
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return fail(quoted + ": invalid port");
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return fail(quoted + ": invalid port");
  out.port = static_cast<uint16_t>(port);
  return out;
}

std::optional<std::string_view> unixSocketPath(std::string_view text) {
  if (text.starts_with('[')) {
    // Searched from the end, because a path may itself hold "]:". The returned view points into
    // the caller's text.
    const size_t close = text.rfind("]:");
    if (close == std::string_view::npos) return std::nullopt;
    text = text.substr(1, close - 1);
  }
  if (!text.starts_with(kUnixPrefix)) return std::nullopt;
  return text.substr(kUnixPrefix.size());
}

}  // namespace kelvane
