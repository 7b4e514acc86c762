#pragma once

// Writes the PROXY protocol header that a connect side sends before the first byte it
// relays, so that the backend learns the original client. The engine builds the
// addresses from the accepted socket (source: the client's peer address; destination:
// the listener's local address) and writes the returned bytes in one piece, ahead of
// anything read from the client.
//
// A pair of v4-mapped IPv6 addresses (a dual-stack listener's IPv4 client) is written
// as TCP over IPv4; a pair of mixed families as IPv6, the IPv4 one mapped.

#include <optional>
#include <string>

#include "common/error.h"
#include "proxy/header.h"

namespace kelvane {

// What a version 2 header may carry beside the addresses; an empty text is left out.
struct ProxyTlvOptions {
  std::string authority;  // the TLS server name the client asked for (SNI)
  std::string alpn;       // the application protocol the client's TLS handshake chose
  bool checksum = false;  // add a PP2_TYPE_CRC32C TLV over the whole header
};

// "PROXY TCP4|TCP6 src dst sport dport\r\n", or "PROXY UNKNOWN\r\n" without addresses.
std::string encodeProxyV1(const std::optional<ProxyAddresses>& addresses);

// The binary header: PROXY over TCP with the addresses and the TLVs asked for, or LOCAL
// with no address and no TLV when there are no addresses. Fails when the TLVs would pass
// the 16-bit length of the header.
Result<std::string> encodeProxyV2(const std::optional<ProxyAddresses>& addresses,
                                  const ProxyTlvOptions& tlvs = {});

// The pair as the encoders write it (see above), so that a caller can compare what a
// receiver will read.
ProxyAddresses normalizedFamilies(const ProxyAddresses& addresses);

}  // namespace kelvane
