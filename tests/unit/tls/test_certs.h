#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tls/openssl_handles.h"
#include "tls/providers.h"

// Keys and certificates made at test time with the OpenSSL API, so that no key
// material is ever committed. Every helper aborts the test binary on an OpenSSL
// failure (they are fixtures, not code under test). Header-only, since the test
// build compiles the *_test.cpp files alone.
namespace kelvane {

namespace test_certs_detail {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

inline BioPtr newMemoryBio() {
  BioPtr bio(BIO_new(BIO_s_mem()));
  test_certs_detail::require(bio != nullptr, "BIO_new");
  return bio;
}

inline void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  test_certs_detail::require(ext != nullptr, "X509V3_EXT_conf_nid");
  test_certs_detail::require(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// OpenSSL's PEM writers prompt when handed a null pass phrase pointer.
inline const unsigned char* passBytes(std::string_view passphrase) {
  return passphrase.data() != nullptr ? reinterpret_cast<const unsigned char*>(passphrase.data())
                                      : reinterpret_cast<const unsigned char*>("");
}

}  // namespace test_certs_detail

// A fresh P-256 key (fast to make).
inline EvpPkeyPtr makeTestEcKey() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  test_certs_detail::require(key != nullptr, "EVP_EC_gen");
  return key;
}

// A fresh RSA key; 2048 bits passes OpenSSL's default security level for TLS.
inline EvpPkeyPtr makeTestRsaKey(int bits = 2048) {
  EvpPkeyPtr key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  test_certs_detail::require(key != nullptr, "EVP_RSA_gen");
  return key;
}

struct TestCertOptions {
  std::string commonName = "kelvane test";
  bool isCa = false;
  std::vector<std::string> dnsNames = {};
  std::vector<std::string> ipAddresses = {};
  long validSeconds = 24 * 3600;
};

// A certificate for `key`, signed by `issuerKey` under `issuer`'s subject, or
// self-signed when `issuer` is null. SHA-256, a random serial, valid from an hour ago.
inline X509Ptr makeTestCertificate(EVP_PKEY* key, const TestCertOptions& options = {},
                                   X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
  X509Ptr cert(X509_new());
  test_certs_detail::require(cert != nullptr, "X509_new");
  test_certs_detail::require(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");

  BIGNUM* serial = BN_new();
  test_certs_detail::require(
      serial != nullptr && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1,
      "BN_rand");
  test_certs_detail::require(
      BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr,
      "BN_to_ASN1_INTEGER");
  BN_free(serial);

  test_certs_detail::require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr,
                             "notBefore");
  test_certs_detail::require(
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), options.validSeconds) != nullptr, "notAfter");
  test_certs_detail::require(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  test_certs_detail::require(
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(options.commonName.c_str()),
                                 -1, -1, 0) == 1,
      "X509_NAME_add_entry_by_txt");
  test_certs_detail::require(
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject) == 1,
      "X509_set_issuer_name");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  test_certs_detail::addExtension(cert.get(), &ctx, NID_basic_constraints,
                                  options.isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (options.isCa)
    test_certs_detail::addExtension(cert.get(), &ctx, NID_key_usage,
                                    "critical,keyCertSign,cRLSign");
  test_certs_detail::addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  test_certs_detail::addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  std::string altNames;
  for (const std::string& dns : options.dnsNames)
    altNames += (altNames.empty() ? "" : ",") + ("DNS:" + dns);
  for (const std::string& ip : options.ipAddresses)
    altNames += (altNames.empty() ? "" : ",") + ("IP:" + ip);
  if (!altNames.empty())
    test_certs_detail::addExtension(cert.get(), &ctx, NID_subject_alt_name, altNames);

  test_certs_detail::require(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0,
                             "X509_sign");
  return cert;
}

// PEM "CERTIFICATE" text of a certificate.
inline std::string certificatePem(X509* cert) {
  BioPtr bio = test_certs_detail::newMemoryBio();
  test_certs_detail::require(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return test_certs_detail::bioText(bio.get());
}

// PKCS #8 "PRIVATE KEY" text.
inline std::string pkcs8KeyPem(EVP_PKEY* key) {
  BioPtr bio = test_certs_detail::newMemoryBio();
  test_certs_detail::require(
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "PEM_write_bio_PrivateKey");
  return test_certs_detail::bioText(bio.get());
}

// Traditional key text ("RSA PRIVATE KEY" PKCS #1, "EC PRIVATE KEY" SEC1); with a
// cipher (a DEK-Info name such as "AES-256-CBC", "DES-CBC"), encrypted with the
// pass phrase bytes as given, as OpenSSL writes legacy encrypted keys.
inline std::string traditionalKeyPem(EVP_PKEY* key, const char* cipherName = nullptr,
                                     std::string_view passphrase = {}) {
  // DES-CBC lives in the legacy provider.
  test_certs_detail::require(loadOpenSslProviders().has_value(), "loading the OpenSSL providers");
  const EVP_CIPHER* cipher = nullptr;
  if (cipherName != nullptr) {
    cipher = EVP_get_cipherbyname(cipherName);
    test_certs_detail::require(cipher != nullptr, "EVP_get_cipherbyname");
  }
  BioPtr bio = test_certs_detail::newMemoryBio();
  test_certs_detail::require(
      PEM_write_bio_PrivateKey_traditional(
          bio.get(), key, cipher, cipher ? test_certs_detail::passBytes(passphrase) : nullptr,
          static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
      "PEM_write_bio_PrivateKey_traditional");
  return test_certs_detail::bioText(bio.get());
}

// PKCS #8 "ENCRYPTED PRIVATE KEY" text (AES-256-CBC, PBKDF2).
inline std::string encryptedPkcs8KeyPem(EVP_PKEY* key, std::string_view passphrase) {
  BioPtr bio = test_certs_detail::newMemoryBio();
  test_certs_detail::require(
      PEM_write_bio_PKCS8PrivateKey(
          bio.get(), key, EVP_aes_256_cbc(),
          reinterpret_cast<const char*>(test_certs_detail::passBytes(passphrase)),
          static_cast<int>(passphrase.size()), nullptr, nullptr) == 1,
      "PEM_write_bio_PKCS8PrivateKey");
  return test_certs_detail::bioText(bio.get());
}

// The "EC PARAMETERS" text of an EC key.
inline std::string ecParametersPem(EVP_PKEY* key) {
  BioPtr bio = test_certs_detail::newMemoryBio();
  test_certs_detail::require(PEM_write_bio_Parameters(bio.get(), key) == 1,
                             "PEM_write_bio_Parameters");
  return test_certs_detail::bioText(bio.get());
}

}  // namespace kelvane
