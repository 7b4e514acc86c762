#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// The TLS settings of one side of a tunnel, as the custom text names them. An
// empty optional means "not set": the TLS library's default stays in force.
struct TlsSettings {
  // TLS wire version numbers (0x0301 is TLS 1.0, 0x0304 is TLS 1.3).
  std::optional<uint16_t> minVersion;
  std::optional<uint16_t> maxVersion;
  // Cipher-suite identifiers in the order given, duplicates included.
  std::optional<std::vector<uint16_t>> cipherSuites;
  // Named-group identifiers (23 P-256, 24 P-384, 25 P-521, 29 X25519) in the order given.
  std::optional<std::vector<uint16_t>> curvePreferences;
  // Application protocols offered (client) or accepted (server), empty names kept.
  std::optional<std::vector<std::string>> nextProtos;
  bool sessionTicketsDisabled = false;
  bool dynamicRecordSizingDisabled = false;

  bool operator==(const TlsSettings&) const = default;
};

}  // namespace kelvane
