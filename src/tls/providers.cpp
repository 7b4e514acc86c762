#include "tls/providers.h"

#include <openssl/provider.h>

#include <mutex>
#include <string>

#include "tls/openssl_handles.h"

namespace kelvane {

namespace {

// Loaded for the life of the process; the handles are kept so that leak
// checkers see them as held, not lost.
OSSL_PROVIDER* defaultProvider = nullptr;
OSSL_PROVIDER* legacyProvider = nullptr;

Status loadProvider(const char* name, OSSL_PROVIDER*& handle) {
  handle = OSSL_PROVIDER_load(nullptr, name);
  if (handle != nullptr) return {};
  return fail(Error(std::string("tls: cannot load the OpenSSL \"") + name +
                    "\" provider: " + takeOpenSslErrors("no reason given")));
}

}  // namespace

Status loadOpenSslProviders() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    // "default" first, so that it serves every algorithm it has; "legacy" adds the rest.
    result = loadProvider(kOpenSslProviders[0], defaultProvider);
    Status legacy = loadProvider(kOpenSslProviders[1], legacyProvider);
    if (result) result = legacy;
  });
  return result;
}

}  // namespace kelvane
