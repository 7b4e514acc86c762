#pragma once

#include <string>
#include <vector>

#include "config/records.h"
#include "tls/openssl_handles.h"

namespace kelvane {

// The system's roots, loaded once per process and shared (up-referenced) by
// every context that has no CA files of its own.
X509_STORE* systemRootStore();

// A store of the certificates of every CA item, in order; an item that adds
// none gets the warning "Falied to load CA certificate file: %s." and is
// skipped. Every listed certificate is an anchor (partial chains allowed).
X509StorePtr caItemStore(const std::vector<CertItem>& items);

// The PEM texts of the CA items, for the pinned-certificate check.
std::vector<std::string> caItemTexts(const OptionalList<CertItem>& items);

}  // namespace kelvane
