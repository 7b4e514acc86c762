#include "tls/server_tls.h"

#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "cli/options.h"
#include "cli/status.h"
#include "tls/custom_settings.h"
#include "tls/pin_check.h"
#include "tls/settings_mapping.h"
#include "tls/tls_settings.h"
#include "tls/trust_store.h"

namespace kelvane {

struct ServerTlsBuilder {
  // Verification is one callback for the whole chain: it verifies only under
  // the policies that do, then runs the pinned check.
  static int verifyClient(X509_STORE_CTX* storeCtx, void* arg) {
    const auto* tls = static_cast<const ServerTls*>(arg);
    if (tls->verifyChain_ && X509_verify_cert(storeCtx) != 1) return 0;
    if (tls->pin_ && !checkPinnedCertificate(storeCtx, tls->pinnedPems_)) return 0;
    return 1;
  }

  // With several certificates, the first whose leaf matches the client's
  // server name replaces the default (the first).
  static int selectCertificate(SSL* ssl, void* arg) {
    const auto* tls = static_cast<const ServerTls*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || tls->pairs_.size() < 2) return 1;
    for (const auto& pair : tls->pairs_) {
      if (X509_check_host(pair.leaf.get(), name, std::strlen(name), 0, nullptr) == 1) {
        // The default has to go: certificates of different key types sit side
        // by side, and OpenSSL would pick between them by the client's
        // signature algorithms instead.
        SSL_certs_clear(ssl);
        return SSL_use_cert_and_key(ssl, pair.leaf.get(), pair.key.get(), pair.chain.get(), 1);
      }
    }
    return 1;
  }

  static ServerTlsBuild failed(std::string text) {
    return {ServerTlsBuild::Outcome::kFailed, nullptr, Error(std::move(text))};
  }

  static ServerTlsBuild build(const TCPListen& listen, const std::string& label) {
    auto tls = std::make_shared<ServerTls>();
    for (const auto& entry : *listen.Certs) {
      auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (CheckError(errorOf(pair), false, -1, optMono, "Failed to load server certificate: %s.",
                     entry.CertFile)) {
        continue;
      }
      tls->pairs_.push_back(std::move(*pair));
    }

    tls->ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX* ctx = tls->ctx_.get();
    if (!ctx) return failed(takeOpenSslErrors("tls: cannot create a server context"));

    const std::string policy = lowerUnicode(listen.ClientAuth);
    const bool pin = listen.ClientVerify == "cert";
    int flags = SSL_VERIFY_NONE;
    if (policy == "request" || policy == "optional") flags = SSL_VERIFY_PEER;
    if (policy == "any" || policy == "required") {
      flags = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    // OpenSSL calls the check only when a certificate came; the pinned check
    // must fail a client that sends none.
    if (pin && flags == SSL_VERIFY_PEER) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    tls->verifyChain_ = policy == "optional" || policy == "required";
    tls->pin_ = pin;
    if (pin) tls->pinnedPems_ = caItemTexts(listen.CADatas);
    SSL_CTX_set_verify(ctx, flags, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyClient, tls.get());

    if (listen.CADatas && !listen.CADatas->empty()) {
      X509StorePtr store = caItemStore(*listen.CADatas);
      if (!store) return failed(takeOpenSslErrors("tls: cannot create a CA store"));
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
      for (int i = 0; names && i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert) sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(cert)));
      }
      SSL_CTX_set_client_CA_list(ctx, names);
      SSL_CTX_set_cert_store(ctx, store.release());
    } else if (X509_STORE* roots = systemRootStore()) {
      SSL_CTX_set1_cert_store(ctx, roots);
    }

    // Sessions resume only within the tunnel that made them.
    unsigned char sessionContext[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(), sessionContext);
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext);

    TlsSettings settings;
    if (Status invalid = applyCustom(listen.Custom, settings)) {
      return {ServerTlsBuild::Outcome::kInvalidCustom, nullptr, *invalid};
    }
    if (tls->pairs_.empty()) return failed("tls: no certificate could be loaded");
    const KeyPair& first = tls->pairs_.front();
    if (SSL_CTX_use_cert_and_key(ctx, first.leaf.get(), first.key.get(), first.chain.get(), 1) !=
        1) {
      return failed(takeOpenSslErrors("tls: cannot use the certificate"));
    }
    SSL_CTX_set_cert_cb(ctx, selectCertificate, tls.get());
    if (Status status = applyToContext(settings, ctx, TlsRole::kServer))
      return failed(status->text());
    return {ServerTlsBuild::Outcome::kReady, std::move(tls), Error()};
  }
};

ServerTlsBuild buildServerTls(const TCPListen& listen, const std::string& label) {
  return ServerTlsBuilder::build(listen, label);
}

}  // namespace kelvane
