#pragma once

#include <string>
#include <vector>

#include "config/records.h"
#include "tls/openssl_handles.h"

namespace kelvane {

// The system's roots, loaded once per process and shared (up-referenced) by
// every context that has no CA files of its own.
X509_STORE* systemRootStore();

// The certificates of a list of CA items in one store, parsed once, and the
// items that added none, so that every use of the store can give the warnings
// that parsing the items anew would give.
struct ParsedCaItems {
  X509StorePtr store;                   // null only when OpenSSL cannot allocate one
  std::vector<std::string> emptyItems;  // CertFile of each item that added none, in order
};

// A store of the certificates of every CA item, in order, without a warning.
// Every listed certificate is an anchor (partial chains allowed).
ParsedCaItems parseCaItems(const std::vector<CertItem>& items);

// The warning "Falied to load CA certificate file: %s." for each empty item,
// in order.
void warnEmptyCaItems(const ParsedCaItems& parsed);

// parseCaItems, then its warnings: an item that adds no certificate gets the
// warning and is skipped.
X509StorePtr caItemStore(const std::vector<CertItem>& items);

// The PEM texts of the CA items, for the pinned-certificate check.
std::vector<std::string> caItemTexts(const OptionalList<CertItem>& items);

}  // namespace kelvane
