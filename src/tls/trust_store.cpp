/*
 * Prepares CA certificates for verification: one store of system roots for the process, a new
 * store per item list, or the items' plain PEM texts.
 */
#include "tls/trust_store.h"

#include <mutex>

#include "cli/options.h"
#include "cli/status.h"
#include "tls/ca_pool.h"

namespace kelvane {

X509_STORE* systemRootStore() {
  // Concurrent first calls still run this once; if allocation fails, null stays for the process's
  // life.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    return s;
  }();
  return store;
}

X509StorePtr caItemStore(const std::vector<CertItem>& items) {
  X509StorePtr store = newCaStore();
  if (!store) return store;
  for (const auto& item : items) {
    if (!addPemCertificates(store.get(), item.CertPem)) {
      OutputError(false, -1, optMono, "Falied to load CA certificate file: %s.", item.CertFile);
    }
  }
  // Without this flag, a chain ending at a listed intermediate fails for lack of its self-signed
  // root.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

std::vector<std::string> caItemTexts(const OptionalList<CertItem>& items) {
  std::vector<std::string> texts;
  if (items) {
    for (const auto& item : *items) texts.push_back(item.CertPem);
  }
  return texts;
}

}  // namespace kelvane
