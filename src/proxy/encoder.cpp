/*
 * Turns a pair of addresses into the bytes of a version 1 or version 2 PROXY header. Both encoders
 * first pass the pair through normalizedFamilies, so that a single family describes both ends and
 * the source's family can decide the layout. Version 2 works out its full length before writing
 * it, then appends addresses, ports and TLVs in that order, with the checksum last.
 */
#include "proxy/encoder.h"

#include <algorithm>
#include <limits>

#include "proxy/crc32c.h"

namespace kelvane {
namespace {

using Family = ProxyEndpoint::Family;

// Takes the last four bytes as they are, so the endpoint must already have passed isV4Mapped.
ProxyEndpoint unmapped(const ProxyEndpoint& endpoint) {
  return ProxyEndpoint::ipv4(
      {endpoint.address[12], endpoint.address[13], endpoint.address[14], endpoint.address[15]},
      endpoint.port);
}

ProxyEndpoint mapped(const ProxyEndpoint& endpoint) {
  std::array<uint8_t, 16> bytes{};
  bytes[10] = bytes[11] = 0xff;
  std::copy_n(endpoint.address.begin(), 4, bytes.begin() + 12);
  return ProxyEndpoint::ipv6(bytes, endpoint.port);
}

void appendBigEndian16(std::string& out, size_t value) {
  out += static_cast<char>(value >> 8 & 0xff);
  out += static_cast<char>(value & 0xff);
}

void appendTlv(std::string& out, uint8_t type, std::string_view value) {
  out += static_cast<char>(type);
  appendBigEndian16(out, value.size());
  out += value;
}

}  // namespace

ProxyAddresses normalizedFamilies(const ProxyAddresses& addresses) {
  const ProxyEndpoint& s = addresses.source;
  const ProxyEndpoint& d = addresses.destination;
  // Both ends must be mapped: a mapped source with a plain IPv6 destination stays IPv6, since the
  // destination has no IPv4 form.
  if (isV4Mapped(s) && isV4Mapped(d)) return {unmapped(s), unmapped(d)};
  if (s.family == d.family) return addresses;
  return {s.family == Family::kIpv4 ? mapped(s) : s, d.family == Family::kIpv4 ? mapped(d) : d};
}

std::string encodeProxyV1(const std::optional<ProxyAddresses>& addresses) {
  if (!addresses) return "PROXY UNKNOWN\r\n";
  const ProxyAddresses pair = normalizedFamilies(*addresses);
  std::string line = pair.source.family == Family::kIpv4 ? "PROXY TCP4 " : "PROXY TCP6 ";
  line += addressText(pair.source);
  line += ' ';
  line += addressText(pair.destination);
  line += ' ';
  line += std::to_string(pair.source.port);
  line += ' ';
  line += std::to_string(pair.destination.port);
  line += "\r\n";
  return line;
}

Result<std::string> encodeProxyV2(const std::optional<ProxyAddresses>& addresses,
                                  const ProxyTlvOptions& tlvs) {
  std::string out(kProxyV2Signature);
  if (!addresses) {
    // LOCAL, family UNSPEC, no address: receivers ignore the rest of a LOCAL header.
    out += '\x20';
    out += '\x00';
    appendBigEndian16(out, 0);
    return out;
  }
  const ProxyAddresses pair = normalizedFamilies(*addresses);
  const bool v4 = pair.source.family == Family::kIpv4;
  const size_t addressBytes = v4 ? 4 : 16;
  // Two addresses and two 2-byte ports: 12 bytes for IPv4, 36 for IPv6.
  size_t length = 2 * addressBytes + 4;
  for (const std::string* value : {&tlvs.authority, &tlvs.alpn}) {
    // Each TLV costs one type byte and two length bytes before its value. Over IPv4, an 11-byte
    // authority and a checksum give 12 + 14 + 7 = 33.
    if (!value->empty()) length += 3 + value->size();
  }
  if (tlvs.checksum) length += 3 + 4;
  // Checked before anything is appended, as appendBigEndian16 would silently drop the higher bits.
  if (length > std::numeric_limits<uint16_t>::max()) {
    return fail("PROXY header: the TLVs do not fit a version 2 header");
  }
  // Version 2 with command PROXY, then TCP over IPv4 (0x11) or over IPv6 (0x21).
  out += '\x21';
  out += v4 ? '\x11' : '\x21';
  appendBigEndian16(out, length);
  out.append(reinterpret_cast<const char*>(pair.source.address.data()), addressBytes);
  out.append(reinterpret_cast<const char*>(pair.destination.address.data()), addressBytes);
  appendBigEndian16(out, pair.source.port);
  appendBigEndian16(out, pair.destination.port);
  if (!tlvs.authority.empty()) appendTlv(out, kProxyTlvAuthority, tlvs.authority);
  if (!tlvs.alpn.empty()) appendTlv(out, kProxyTlvAlpn, tlvs.alpn);
  if (tlvs.checksum) {
    // Computed over the whole header with the checksum's own value as zeros.
    appendTlv(out, kProxyTlvCrc32c, std::string_view("\0\0\0\0", 4));
    const uint32_t crc = crc32c(out);
    // Overwrites the four zeros, highest byte first. This relies on the checksum TLV being the
    // last thing in the header.
    for (int i = 0; i < 4; ++i) out[out.size() - 4 + i] = static_cast<char>(crc >> (24 - 8 * i));
  }
  return out;
}

}  // namespace kelvane
