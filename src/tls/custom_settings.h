#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "tls/tls_settings.h"

namespace kelvane {

// One entry of the cipher-suite table: a lower-case name and its TLS registry identifier.
struct CipherSuiteName {
  std::string_view name;
  uint16_t id;
};

// The cipher suites the custom text may name (TLS 1.2 and below only), constant-initialised
// so that it is complete before any code runs and never written afterwards.
extern const std::array<CipherSuiteName, 22> cipherSuiteNames;

// The identifier of a lower-case cipher-suite name, or none when the table lacks it.
std::optional<uint16_t> findCipherSuite(std::string_view lowerName);

// `text` with every code point replaced by its Unicode simple lower-case mapping (the whole
// Unicode 14 table). Each byte that is not part of valid UTF-8 becomes U+FFFD, so the result
// is always valid UTF-8.
std::string lowerUnicode(std::string_view text);

// Reads a custom TLS text ("key: value; key: value") into `settings`. Returns the first
// invalid entry as an error; entries before it stay applied, later ones are not read.
// Keys are matched after Unicode white-space trimming and lower-casing.
Status applyCustom(std::string_view text, TlsSettings& settings);

}  // namespace kelvane
