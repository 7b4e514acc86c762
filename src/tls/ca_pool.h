#pragma once

#include <span>
#include <string_view>

#include "tls/openssl_handles.h"

namespace kelvane {

// Adds to `store` every "CERTIFICATE" block of the PEM text that parses as a
// certificate; other blocks, malformed blocks and certificates that do not parse
// are skipped. True when at least one was added (one already in the store
// counts). Leaves OpenSSL's error queue empty.
bool addPemCertificates(X509_STORE* store, std::string_view pem);

// A fresh store holding the certificates of every text, as addPemCertificates
// would add them; nullptr only when OpenSSL cannot allocate one.
X509StorePtr newCaStore(std::span<const std::string_view> pems = {});

}  // namespace kelvane
