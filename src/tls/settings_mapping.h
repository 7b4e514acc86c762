#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tls/tls_settings.h"

namespace kelvane {

// Which end of a TLS connection a context serves.
enum class TlsRole { kServer, kClient };

// Writes the custom-text fields of `settings` into `ctx`; fields that are not set keep
// OpenSSL's defaults. A server context is built once per tunnel, a client context per
// connection; SSL objects made from `ctx` afterwards inherit everything. The server's ALPN
// list is owned by `ctx` and freed with it. Fails only when OpenSSL rejects a value.
Status applyToContext(const TlsSettings& settings, SSL_CTX* ctx, TlsRole role);

// The OpenSSL name of a TLS 1.2-and-below cipher-suite identifier, or none for identifiers
// that Debian's libssl does not offer (the RC4 and 3DES suites) or that the table lacks.
std::optional<std::string_view> openSslCipherName(uint16_t id);

// The OpenSSL NID of a TLS named-group identifier, or none when unknown.
std::optional<int> openSslGroupNid(uint16_t group);

// `protos` in ALPN wire form (each name preceded by its length), leaving out empty names
// and names longer than 255 bytes, which the wire form cannot carry.
std::string alpnWireList(const std::vector<std::string>& protos);

// The server's ALPN choice: the first of `configured` (wire form) that the client's list
// `offered` (wire form) holds, as a view into `offered`; none when they share no name or
// `offered` is malformed.
std::optional<std::string_view> selectAlpn(std::string_view configured, std::string_view offered);

}  // namespace kelvane
