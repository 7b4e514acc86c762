/*
 * Converts socket addresses into endpoints, and endpoints into the text of a version 1 line.
 * Address bytes stay in network order throughout, while ports are held in host order.
 */
#include "proxy/header.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kelvane {

ProxyEndpoint ProxyEndpoint::ipv4(const std::array<uint8_t, 4>& address, uint16_t port) {
  ProxyEndpoint endpoint;
  // The other 12 bytes keep their zeros, so comparing two IPv4 endpoints with == depends on the
  // address, port and family alone.
  std::copy(address.begin(), address.end(), endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

ProxyEndpoint ProxyEndpoint::ipv6(const std::array<uint8_t, 16>& address, uint16_t port) {
  ProxyEndpoint endpoint;
  endpoint.family = Family::kIpv6;
  endpoint.address = address;
  endpoint.port = port;
  return endpoint;
}

Result<ProxyEndpoint> endpointFromSockaddr(const sockaddr* address, size_t length) {
  if (address && address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // Copied out rather than read through a cast pointer, which avoids any alignment or aliasing
    // trouble.
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ProxyEndpoint::ipv4(bytes, ntohs(in.sin_port));
  }
  if (address && address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return ProxyEndpoint::ipv6(bytes, ntohs(in6.sin6_port));
  }
  return fail("PROXY header: not an IPv4 or IPv6 socket address");
}

bool isV4Mapped(const ProxyEndpoint& endpoint) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return endpoint.family == ProxyEndpoint::Family::kIpv6 &&
         std::equal(std::begin(kPrefix), std::end(kPrefix), endpoint.address.begin());
}

std::string addressText(const ProxyEndpoint& endpoint) {
  std::string text;
  const auto& a = endpoint.address;
  if (endpoint.family == ProxyEndpoint::Family::kIpv4) {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(a[i]);
    }
    return text;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The first longest run of zero groups, if it is at least two long, becomes "::".
  int bestStart = -1;
  // Starting at 1 with a strict comparison leaves a lone zero group as "0" and lets the first of
  // two equally long runs win.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment completes the jump over the run.
      i += bestLength - 1;
      continue;
    }
    // "::" already separates the group after the run. For 2001:db8::1 the run starts at 2 and is 5
    // long, so group 7 gets no colon of its own.
    if (i > 0 && i != bestStart + bestLength) text += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = groups[i] >> shift & 0xf;
      // Skips leading zeros, but always writes the last digit, so that a zero group outside the
      // run reads "0".
      if (digit != 0 || started || shift == 0) {
        text += kHex[digit];
        started = true;
      }
    }
  }
  return text;
}

// The pointer refers into tlvs and is good only while that vector is left unchanged.
const std::string* ProxyHeader::tlv(uint8_t type) const {
  for (const ProxyTlv& entry : tlvs) {
    if (entry.type == type) return &entry.value;
  }
  return nullptr;
}

}  // namespace kelvane
