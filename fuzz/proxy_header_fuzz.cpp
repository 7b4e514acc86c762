// parseProxyHeader on arbitrary bytes in every version setting: no input may crash or
// read out of bounds, a complete header must lie within what was given and read the same
// from its own bytes alone, and its prefixes must only ask for more. Then the same bytes
// as addresses and TLVs: what the encoders write, the parser must read back.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "proxy/encoder.h"
#include "proxy/parser.h"

using namespace kelvane;

namespace {

void checkPrefixAsksForMore(std::string_view header, size_t size, ProxyVersions accept,
                            size_t maxLength) {
  auto step = parseProxyHeader(header.substr(0, size), accept, maxLength);
  if (!step || !std::holds_alternative<ProxyNeedMore>(*step)) std::abort();
  const size_t wanted = std::get<ProxyNeedMore>(*step).wanted;
  if (wanted == 0 || size + wanted > header.size()) std::abort();
}

void checkParse(std::string_view input, ProxyVersions accept, size_t maxLength) {
  auto step = parseProxyHeader(input, accept, maxLength);
  if (!step) {
    if (!step.error().text().starts_with("PROXY ")) std::abort();
    return;
  }
  if (auto* more = std::get_if<ProxyNeedMore>(&*step)) {
    const size_t bound = input.starts_with("PROXY") || input.empty()
                             ? kProxyV1MaxLength
                             : kProxyV2FixedLength + maxLength;
    if (more->wanted == 0 || input.size() + more->wanted > bound) std::abort();
    return;
  }
  const ProxyHeader& header = std::get<ProxyHeader>(*step);
  if (header.length > input.size() || header.length < 15) std::abort();
  if ((header.command == ProxyCommand::kProxy) != header.addresses.has_value()) std::abort();
  if (header.version == 1 && (header.length > kProxyV1MaxLength || !header.tlvs.empty())) {
    std::abort();
  }
  if (header.version == 2 && header.length > kProxyV2FixedLength + maxLength) std::abort();
  const std::string_view own = input.substr(0, header.length);
  auto again = parseProxyHeader(own, accept, maxLength);
  if (!again || !std::holds_alternative<ProxyHeader>(*again)) std::abort();
  const ProxyHeader& same = std::get<ProxyHeader>(*again);
  if (same.length != header.length || same.addresses != header.addresses ||
      same.tlvs != header.tlvs || same.command != header.command) {
    std::abort();
  }
  for (size_t size : {size_t{0}, header.length / 2, header.length - 1}) {
    checkPrefixAsksForMore(own, size, accept, maxLength);
  }
}

ProxyEndpoint endpointFrom(const uint8_t* bytes, bool v6) {
  std::array<uint8_t, 16> address;
  std::memcpy(address.data(), bytes, address.size());
  const auto port = static_cast<uint16_t>(bytes[16] << 8 | bytes[17]);
  if (v6) return ProxyEndpoint::ipv6(address, port);
  return ProxyEndpoint::ipv4({address[0], address[1], address[2], address[3]}, port);
}

// The first byte picks the families and the checksum, the next 36 the endpoints, the
// rest is split into an authority and an ALPN name.
void checkRoundTrip(const uint8_t* data, size_t size) {
  if (size < 37) return;
  const uint8_t flags = data[0];
  const ProxyAddresses sent{endpointFrom(data + 1, flags & 1), endpointFrom(data + 19, flags & 2)};
  const std::string rest(reinterpret_cast<const char*>(data + 37), size - 37);
  ProxyTlvOptions tlvs;
  tlvs.authority = rest.substr(0, rest.size() / 2);
  tlvs.alpn = rest.substr(rest.size() / 2);
  tlvs.checksum = (flags & 4) != 0;
  auto binary = encodeProxyV2(sent, tlvs);
  if (!binary) std::abort();  // the input is far below the 16-bit length
  const ProxyAddresses expected = normalizedFamilies(sent);
  for (const std::string& header : {encodeProxyV1(sent), *binary}) {
    auto step = parseProxyHeader(header, ProxyVersions::kAny, 65535);
    if (!step || !std::holds_alternative<ProxyHeader>(*step)) std::abort();
    const ProxyHeader& read = std::get<ProxyHeader>(*step);
    if (read.length != header.size() || read.addresses != expected) std::abort();
    if (read.version == 2) {
      const std::string* authority = read.tlv(kProxyTlvAuthority);
      const std::string* alpn = read.tlv(kProxyTlvAlpn);
      if (tlvs.authority.empty() ? authority != nullptr
                                 : !authority || *authority != tlvs.authority) {
        std::abort();
      }
      if (tlvs.alpn.empty() ? alpn != nullptr : !alpn || *alpn != tlvs.alpn) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (ProxyVersions accept : {ProxyVersions::kV1, ProxyVersions::kV2, ProxyVersions::kAny}) {
    checkParse(input, accept, kProxyV2DefaultMaxLength);
  }
  // A tight bound as well, so that both sides of it are reached often.
  checkParse(input, ProxyVersions::kV2, 40);
  checkRoundTrip(data, size);
  return 0;
}
