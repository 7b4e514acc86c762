#pragma once

// Test support for the PROXY header tests: a one-line description of a parsed header,
// so that tables can state what a header must read as.

#include <string>

#include "proxy/header.h"

namespace kelvane::testing {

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
