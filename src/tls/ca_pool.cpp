/*
 * Fills OpenSSL certificate stores from PEM texts, block by block, keeping what parses. newCaStore
 * ignores what addPemCertificates returns for each text, so the store can come back empty.
 */
#include "tls/ca_pool.h"

#include <openssl/err.h>

#include "tls/key_pair.h"
#include "tls/pem.h"

namespace kelvane {

bool addPemCertificates(X509_STORE* store, std::string_view pem) {
  bool added = false;
  std::string_view rest = pem;
  while (auto decoded = pemDecode(rest)) {
    rest = decoded->rest;
    if (decoded->block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseDerCertificate(decoded->block.data);
    // The store takes its own reference; ours is freed either way.
    if (cert && X509_STORE_add_cert(store, cert.get()) == 1) added = true;
  }
  // Certificates that failed above may have queued errors, which a later, unrelated failure would
  // report.
  ERR_clear_error();
  return added;
}

X509StorePtr newCaStore(std::span<const std::string_view> pems) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  for (std::string_view pem : pems) addPemCertificates(store.get(), pem);
  return store;
}

}  // namespace kelvane
