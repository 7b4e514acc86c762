#include "proxy/parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "proxy/crc32c.h"

namespace kelvane {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
constexpr std::string_view kV1Protocols[] = {"TCP4", "TCP6", "UNKNOWN"};
// The shortest complete lines: "PROXY UNKNOWN\r\n", "PROXY TCP6 :: :: 0 0\r\n" and
// "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n".
constexpr size_t kV1ShortestLine = 15;
constexpr size_t kV1ShortestTcp6 = 22;
constexpr size_t kV1ShortestTcp4 = 32;

std::unexpected<Error> invalid(int version, const std::string& why) {
  return fail("PROXY v" + std::to_string(version) + " header: " + why);
}

bool startsLike(std::string_view received, std::string_view expected) {
  const size_t n = std::min(received.size(), expected.size());
  return received.substr(0, n) == expected.substr(0, n);
}

uint8_t byteAt(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

size_t bigEndian16(std::string_view bytes, size_t at) {
  return size_t{byteAt(bytes, at)} << 8 | byteAt(bytes, at + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal number of at most `maxDigits` digits without leading zeros, up to `max`.
std::optional<uint32_t> parseDecimal(std::string_view text, size_t maxDigits, uint32_t max) {
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<std::array<uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<uint8_t, 4> bytes{};
  for (size_t part = 0; part < 4; ++part) {
    const size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    auto value = parseDecimal(text.substr(0, dot), 3, 255);
    if (!value) return std::nullopt;
    bytes[part] = static_cast<uint8_t>(*value);
    text.remove_prefix(std::min(text.size(), dot + 1));
  }
  return bytes;
}

// Also takes the dotted tail ("::ffff:192.0.2.1") that inet_ntop writes for mapped
// addresses, as some senders format their lines with it.
std::optional<std::array<uint8_t, 16>> parseIpv6(std::string_view text) {
  char terminated[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof terminated) return std::nullopt;
  std::copy(text.begin(), text.end(), terminated);
  terminated[text.size()] = '\0';
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, terminated, bytes.data()) != 1) return std::nullopt;
  return bytes;
}

Result<ProxyEndpoint> parseV1Endpoint(std::string_view address, std::string_view port, bool v4,
                                      const char* side) {
  auto number = parseDecimal(port, 5, 65535);
  if (!number) return invalid(1, std::string("bad ") + side + " port");
  const auto portValue = static_cast<uint16_t>(*number);
  if (v4) {
    if (auto bytes = parseIpv4(address)) return ProxyEndpoint::ipv4(*bytes, portValue);
  } else if (auto bytes = parseIpv6(address)) {
    return ProxyEndpoint::ipv6(*bytes, portValue);
  }
  return invalid(1, std::string("bad ") + side + " address");
}

// The protocol word so far is one of the three, or the start of one.
bool knownProtocolSoFar(std::string_view word, bool complete) {
  for (std::string_view protocol : kV1Protocols) {
    if (complete ? word == protocol : protocol.starts_with(word)) return true;
  }
  return false;
}

Result<ProxyParseStep> lineSoFar(std::string_view received) {
  std::string_view rest = received.substr(std::min(received.size(), kV1Prefix.size()));
  const size_t wordEnd = rest.find_first_of(" \r");
  const std::string_view word = rest.substr(0, wordEnd);
  if (!knownProtocolSoFar(word, wordEnd != std::string_view::npos)) {
    return invalid(1, "unknown protocol");
  }
  size_t shortest = kV1ShortestLine;
  if (wordEnd != std::string_view::npos && word == "TCP4") shortest = kV1ShortestTcp4;
  if (wordEnd != std::string_view::npos && word == "TCP6") shortest = kV1ShortestTcp6;
  // After a CR only the LF may come; otherwise a valid line needs its CRLF and its
  // shortest form.
  const size_t wanted =
      !received.empty() && received.back() == '\r'
          ? 1
          : std::max(shortest > received.size() ? shortest - received.size() : 0, size_t{2});
  if (received.size() + wanted > kProxyV1MaxLength) return invalid(1, "no CRLF within 107 bytes");
  return ProxyNeedMore{wanted};
}

Result<ProxyParseStep> parseV1(std::string_view received) {
  if (!startsLike(received, kV1Prefix)) return invalid(1, "no \"PROXY \" signature");
  size_t end = std::string_view::npos;
  const size_t scan = std::min(received.size(), kProxyV1MaxLength);
  for (size_t i = 0; i < scan && end == std::string_view::npos; ++i) {
    if (received[i] == '\n') {
      if (i == 0 || received[i - 1] != '\r') return invalid(1, "LF without CR");
      end = i + 1;
    } else if (received[i] == '\r' && i + 1 < received.size() && received[i + 1] != '\n') {
      return invalid(1, "CR without LF");
    }
  }
  if (end == std::string_view::npos) return lineSoFar(received);

  ProxyHeader header;
  header.version = 1;
  header.length = end;
  std::string_view rest = received.substr(kV1Prefix.size(), end - 2 - kV1Prefix.size());
  const size_t wordEnd = rest.find(' ');
  const std::string_view word = rest.substr(0, wordEnd);
  if (word == "UNKNOWN") return header;  // whatever follows it on the line is ignored
  if (word != "TCP4" && word != "TCP6") return invalid(1, "unknown protocol");
  if (wordEnd == std::string_view::npos)
    return invalid(1, "no addresses after " + std::string(word));
  rest.remove_prefix(wordEnd + 1);
  std::string_view fields[4];
  for (size_t i = 0; i < 4; ++i) {
    const size_t space = i < 3 ? rest.find(' ') : rest.size();
    if (space == std::string_view::npos) return invalid(1, "fewer than four address fields");
    fields[i] = rest.substr(0, space);
    if (fields[i].empty()) return invalid(1, "fields not separated by one space");
    rest.remove_prefix(std::min(rest.size(), space + 1));
  }
  if (fields[3].find(' ') != std::string_view::npos) return invalid(1, "more than four fields");
  const bool v4 = word == "TCP4";
  auto source = parseV1Endpoint(fields[0], fields[2], v4, "source");
  if (!source) return fail(source.error());
  auto destination = parseV1Endpoint(fields[1], fields[3], v4, "destination");
  if (!destination) return fail(destination.error());
  header.command = ProxyCommand::kProxy;
  header.addresses = ProxyAddresses{*source, *destination};
  return header;
}

Status checkCrc32c(std::string_view header, size_t valueAt) {
  std::string zeroed(header);
  std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(valueAt), 4, '\0');
  uint32_t sent = 0;
  for (size_t i = 0; i < 4; ++i) sent = sent << 8 | byteAt(header, valueAt + i);
  if (crc32c(zeroed) != sent) return invalid(2, "CRC32C checksum does not match");
  return {};
}

Result<ProxyParseStep> parseV2(std::string_view received, size_t maxLength) {
  if (!startsLike(received, kProxyV2Signature)) return invalid(2, "wrong signature");
  ProxyCommand command = ProxyCommand::kLocal;
  size_t addressBytes = 0;  // each of source and destination
  if (received.size() > 12) {
    const uint8_t versionCommand = byteAt(received, 12);
    if (versionCommand >> 4 != 2) return invalid(2, "unknown version");
    if ((versionCommand & 0xf) > 1) return invalid(2, "unknown command");
    if ((versionCommand & 0xf) == 1) command = ProxyCommand::kProxy;
  }
  // A LOCAL header's family is ignored with the rest of its block.
  if (received.size() > 13 && command == ProxyCommand::kProxy) {
    const uint8_t family = byteAt(received, 13) >> 4;
    const uint8_t protocol = byteAt(received, 13) & 0xf;
    if (family > 3) return invalid(2, "unknown address family");
    if (protocol > 2) return invalid(2, "unknown transport protocol");
    // The relay speaks for TCP clients only: a PROXY header with no address (UNSPEC) or a
    // UNIX one would leave the connection with the sender's own address as the client's.
    if (family == 0) return invalid(2, "PROXY command without an address family");
    if (family == 3) return invalid(2, "UNIX addresses on a TCP relay");
    if (protocol != 1) return invalid(2, "not a TCP connection");
    addressBytes = family == 1 ? 4 : 16;
  }
  if (received.size() < kProxyV2FixedLength) {
    return ProxyNeedMore{kProxyV2FixedLength - received.size()};
  }
  const size_t declared = bigEndian16(received, 14);
  if (declared > maxLength) {
    return invalid(2, "declared length " + std::to_string(declared) + " passes the bound of " +
                          std::to_string(maxLength));
  }
  const size_t addressBlock = 2 * addressBytes + (addressBytes ? 4 : 0);
  if (declared < addressBlock) return invalid(2, "truncated addresses");
  const size_t total = kProxyV2FixedLength + declared;
  if (received.size() < total) return ProxyNeedMore{total - received.size()};

  ProxyHeader header;
  header.version = 2;
  header.length = total;
  if (command == ProxyCommand::kLocal) return header;

  const std::string_view block = received.substr(0, total);
  auto endpointAt = [&](size_t addressAt, size_t portAt) {
    const auto port = static_cast<uint16_t>(bigEndian16(block, portAt));
    if (addressBytes == 4) {
      return ProxyEndpoint::ipv4({byteAt(block, addressAt), byteAt(block, addressAt + 1),
                                  byteAt(block, addressAt + 2), byteAt(block, addressAt + 3)},
                                 port);
    }
    std::array<uint8_t, 16> bytes;
    for (size_t i = 0; i < 16; ++i) bytes[i] = byteAt(block, addressAt + i);
    return ProxyEndpoint::ipv6(bytes, port);
  };
  const size_t at = kProxyV2FixedLength;
  header.command = ProxyCommand::kProxy;
  header.addresses = ProxyAddresses{endpointAt(at, at + 2 * addressBytes),
                                    endpointAt(at + addressBytes, at + 2 * addressBytes + 2)};
  for (size_t tlvAt = at + addressBlock; tlvAt < total;) {
    if (total - tlvAt < 3) return invalid(2, "TLV past the end of the header");
    const uint8_t type = byteAt(block, tlvAt);
    const size_t length = bigEndian16(block, tlvAt + 1);
    const size_t valueAt = tlvAt + 3;
    if (length > total - valueAt) return invalid(2, "TLV past the end of the header");
    if (type == kProxyTlvCrc32c) {
      if (length != 4) return invalid(2, "CRC32C TLV not 4 bytes long");
      if (Status status = checkCrc32c(block, valueAt); !status) return fail(status.error());
    }
    header.tlvs.push_back({type, std::string(block.substr(valueAt, length))});
    tlvAt = valueAt + length;
  }
  return header;
}

}  // namespace

Result<ProxyParseStep> parseProxyHeader(std::string_view received, ProxyVersions accept,
                                        size_t maxV2Length) {
  const bool v2First = !received.empty() && received[0] == kProxyV2Signature[0];
  switch (accept) {
    case ProxyVersions::kV1:
      if (v2First) return fail("PROXY header: version 2 where only version 1 is accepted");
      return parseV1(received);
    case ProxyVersions::kV2:
      if (!received.empty() && received[0] == kV1Prefix[0]) {
        return fail("PROXY header: version 1 where only version 2 is accepted");
      }
      return parseV2(received, maxV2Length);
    case ProxyVersions::kAny:
      if (received.empty()) return ProxyNeedMore{kV1ShortestLine};
      if (v2First) return parseV2(received, maxV2Length);
      if (received[0] == kV1Prefix[0]) return parseV1(received);
      return fail("PROXY header: neither version 1 nor version 2");
  }
  return fail("PROXY header: unknown version setting");
}

}  // namespace kelvane
