#pragma once

// Test support for the PROXY header tests: endpoints from address texts, and a one-line
// description of a parsed header, so that tables can state what a header must read as.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "proxy/header.h"

namespace kelvane::testing {

inline ProxyEndpoint v6(const char* text, uint16_t port) {
  std::array<uint8_t, 16> bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return ProxyEndpoint::ipv6(bytes, port);
}

inline ProxyEndpoint v4(const char* text, uint16_t port) {
  std::array<uint8_t, 4> bytes{};
  EXPECT_EQ(inet_pton(AF_INET, text, bytes.data()), 1) << text;
  return ProxyEndpoint::ipv4(bytes, port);
}

inline std::string endpointDescription(const ProxyEndpoint& endpoint) {
  const std::string address = addressText(endpoint);
  return (endpoint.family == ProxyEndpoint::Family::kIpv6 ? "[" + address + "]" : address) + ":" +
         std::to_string(endpoint.port);
}

// "v1 LOCAL", "v2 PROXY 1.2.3.4:80 [::1]:443", with " tlv<type>=<value>" for each TLV.
inline std::string headerDescription(const ProxyHeader& header) {
  std::string text = "v" + std::to_string(header.version);
  text += header.command == ProxyCommand::kProxy ? " PROXY" : " LOCAL";
  if (header.addresses) {
    text += " " + endpointDescription(header.addresses->source) + " " +
            endpointDescription(header.addresses->destination);
  }
  for (const ProxyTlv& tlv : header.tlvs) {
    text += " tlv" + std::to_string(tlv.type) + "=" + tlv.value;
  }
  return text;
}

}  // namespace kelvane::testing
