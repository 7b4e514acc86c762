#include "tls/providers.h"

#include <openssl/provider.h>

#include <mutex>
#include <string>

#include "tls/openssl_handles.h"

namespace kelvane {

namespace {

Status loadProvider(const char* name) {
  if (OSSL_PROVIDER_load(nullptr, name) != nullptr) return std::nullopt;
  return Error(std::string("tls: cannot load the OpenSSL \"") + name +
               "\" provider: " + takeOpenSslErrors("no reason given"));
}

}  // namespace

Status loadOpenSslProviders() {
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    // "default" first, so that it serves every algorithm it has; "legacy" adds the rest.
    result = loadProvider("default");
    Status legacy = loadProvider("legacy");
    if (!result) result = legacy;
  });
  return result;
}

}  // namespace kelvane
