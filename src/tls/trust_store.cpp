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

ParsedCaItems parseCaItems(const std::vector<CertItem>& items) {
  ParsedCaItems parsed{newCaStore(), {}};
  if (!parsed.store) return parsed;
  for (const auto& item : items) {
    if (!addPemCertificates(parsed.store.get(), item.CertPem)) {
      parsed.emptyItems.push_back(item.CertFile);
    }
  }
  X509_STORE_set_flags(parsed.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return parsed;
}

void warnEmptyCaItems(const ParsedCaItems& parsed) {
  for (const std::string& file : parsed.emptyItems) {
    OutputError(false, -1, optMono, "Falied to load CA certificate file: %s.", file);
  }
}

X509StorePtr caItemStore(const std::vector<CertItem>& items) {
  ParsedCaItems parsed = parseCaItems(items);
  warnEmptyCaItems(parsed);
  return std::move(parsed.store);
}

std::vector<std::string> caItemTexts(const OptionalList<CertItem>& items) {
  std::vector<std::string> texts;
  if (items) {
    for (const auto& item : *items) texts.push_back(item.CertPem);
  }
  return texts;
}

}  // namespace kelvane
