#pragma once

// Test support for the TLS unit tests: keys and certificates made with the OpenSSL API at
// run time, and a handshake between two SSL objects over an in-memory BIO pair.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "tls/openssl_handles.h"

namespace kelvane::testing {

inline EvpPkeyPtr makeKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

// A certificate for `commonName`, signed by `issuer`/`issuerKey`, or self-signed when
// `issuer` is null; valid from an hour ago for a day.
inline X509Ptr makeCert(const std::string& commonName, EVP_PKEY* key, bool isCa,
                        X509* issuer = nullptr, EVP_PKEY* issuerKey = nullptr) {
  static long serial = 1;
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints,
                                            isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
  return cert;
}

inline std::string derOf(X509* cert) {
  unsigned char* data = nullptr;
  int length = i2d_X509(cert, &data);
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  OPENSSL_free(data);
  return der;
}

inline std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

// A server context that presents `cert` (self-signed unless a chain is added later).
inline SslCtxPtr serverContext(X509* cert, EVP_PKEY* key) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), cert);
  SSL_CTX_use_PrivateKey(ctx.get(), key);
  return ctx;
}

inline SslCtxPtr clientContext() { return SslCtxPtr(SSL_CTX_new(TLS_client_method())); }

// Runs both handshakes to completion over a fresh BIO pair, in bounded rounds; false when
// either side fails.
inline bool runHandshake(SSL* client, SSL* server) {
  BIO* clientEnd = nullptr;
  BIO* serverEnd = nullptr;
  if (BIO_new_bio_pair(&clientEnd, 0, &serverEnd, 0) != 1) return false;
  SSL_set_bio(client, clientEnd, clientEnd);
  SSL_set_bio(server, serverEnd, serverEnd);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  auto step = [](SSL* ssl, bool& done) {
    if (done) return true;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) return done = true;
    int error = SSL_get_error(ssl, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  bool clientDone = false;
  bool serverDone = false;
  for (int round = 0; round < 32 && !(clientDone && serverDone); ++round) {
    if (!step(client, clientDone) || !step(server, serverDone)) return false;
  }
  return clientDone && serverDone;
}

// Lets the client take in what the server sent after the handshake (TLS 1.3 tickets).
inline void readPendingRecords(SSL* client) {
  char byte;
  SSL_read(client, &byte, 1);
}

}  // namespace kelvane::testing
