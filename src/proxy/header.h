#pragma once

// The connection facts a PROXY protocol header carries (versions 1 and 2), shared by
// the encoder (encoder.h) and the parser (parser.h). Pure code: no sockets, no Asio, so
// that the fuzz targets can drive it. The engine converts a socket's addresses with
// endpointFromSockaddr (asio's endpoint.data() and size() fit it) before encoding.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvane {

// An IPv4 or IPv6 address and a TCP port.
struct ProxyEndpoint {
  enum class Family : uint8_t { kIpv4, kIpv6 };
  Family family = Family::kIpv4;
  std::array<uint8_t, 16> address{};  // IPv4 uses the first 4 bytes, the rest stay zero
  uint16_t port = 0;

  static ProxyEndpoint ipv4(const std::array<uint8_t, 4>& address, uint16_t port);
  static ProxyEndpoint ipv6(const std::array<uint8_t, 16>& address, uint16_t port);
  bool operator==(const ProxyEndpoint&) const = default;
};

// The original client (source) and the listener it reached (destination).
struct ProxyAddresses {
  ProxyEndpoint source;
  ProxyEndpoint destination;
  bool operator==(const ProxyAddresses&) const = default;
};

// An AF_INET or AF_INET6 socket address as an endpoint; the IPv6 scope is dropped,
// since neither header version can carry it. Fails for any other family or a short length.
Result<ProxyEndpoint> endpointFromSockaddr(const sockaddr* address, size_t length);

// The address in the form a version 1 line carries: dotted IPv4, or IPv6 in lower-case
// groups with the longest run of two or more zero groups shortened to "::".
std::string addressText(const ProxyEndpoint& endpoint);

// True for ::ffff:a.b.c.d, the form a dual-stack socket gives an IPv4 peer.
bool isV4Mapped(const ProxyEndpoint& endpoint);

// Version 2 TLV types this relay writes or checks.
inline constexpr uint8_t kProxyTlvAlpn = 0x01;
inline constexpr uint8_t kProxyTlvAuthority = 0x02;
inline constexpr uint8_t kProxyTlvCrc32c = 0x03;

struct ProxyTlv {
  uint8_t type = 0;
  std::string value;
  bool operator==(const ProxyTlv&) const = default;
};

// PROXY: the connection was relayed for the client in `addresses`. LOCAL: the sender
// made it for itself (a health check), and the socket's own addresses stand; a version 1
// "UNKNOWN" line means the same.
enum class ProxyCommand { kLocal, kProxy };

// A complete header as read from the start of a connection.
struct ProxyHeader {
  int version = 1;
  ProxyCommand command = ProxyCommand::kLocal;
  std::optional<ProxyAddresses> addresses;  // set exactly when the command is PROXY
  std::vector<ProxyTlv> tlvs;               // version 2 only, in the order they came
  size_t length = 0;                        // bytes of the header; the client's data follow

  // The first TLV of `type`, or null.
  const std::string* tlv(uint8_t type) const;
};

// The fixed sizes of the protocol.
inline constexpr size_t kProxyV1MaxLength = 107;  // the longest line, CRLF included
inline constexpr size_t kProxyV2FixedLength = 16;
inline constexpr std::string_view kProxyV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

}  // namespace kelvane
