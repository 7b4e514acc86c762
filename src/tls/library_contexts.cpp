#include "tls/library_contexts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <mutex>
#include <vector>

#include "tls/providers.h"

namespace kelvane {
namespace {

std::mutex librariesMutex;
size_t loopCount = 0;                             // guarded by librariesMutex
std::vector<OSSL_LIB_CTX*>* libraries = nullptr;  // made once, then only read

// A context with the providers that the default one has loaded.
OSSL_LIB_CTX* newLibraryContext() {
  OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
  if (!context) return nullptr;
  std::vector<OSSL_PROVIDER*> loaded;
  for (const char* name : kOpenSslProviders) {
    OSSL_PROVIDER* provider = OSSL_PROVIDER_load(context, name);
    if (!provider) {
      for (OSSL_PROVIDER* p : loaded) OSSL_PROVIDER_unload(p);
      OSSL_LIB_CTX_free(context);
      return nullptr;
    }
    loaded.push_back(provider);
  }
  return context;
}

}  // namespace

void setLoopCount(size_t count) {
  std::lock_guard lock(librariesMutex);
  if (loopCount == 0) loopCount = count;
}

LoopLibraries loopLibraries() {
  std::lock_guard lock(librariesMutex);
  if (!libraries && loopCount > 0) {
    // Kept for the life of the process, like the providers they hold.
    libraries = new std::vector<OSSL_LIB_CTX*>();
    for (size_t i = 0; i < loopCount; ++i) {
      OSSL_LIB_CTX* context = newLibraryContext();
      if (!context) {
        // The one default context serves every loop then, only slower under load.
        for (OSSL_LIB_CTX* made : *libraries) OSSL_LIB_CTX_free(made);
        libraries->clear();
        ERR_clear_error();
        break;
      }
      libraries->push_back(context);
    }
  }
  if (!libraries) return {};
  return {libraries->data(), libraries->size()};
}

}  // namespace kelvane
