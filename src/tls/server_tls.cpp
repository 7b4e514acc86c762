#include "tls/server_tls.h"

#include <openssl/err.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "cli/options.h"
#include "cli/status.h"
#include "tls/custom_settings.h"
#include "tls/library_contexts.h"
#include "tls/pin_check.h"
#include "tls/settings_mapping.h"
#include "tls/ticket_keys.h"
#include "tls/tls_settings.h"
#include "tls/trust_store.h"

namespace kelvane {

namespace {

// OpenSSL's verify mode for the client-certificate policy and the pin.
int verifyMode(const TCPListen& listen) {
  const std::string policy = lowerUnicode(listen.ClientAuth);
  if (policy == "any" || policy == "required") {
    return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  if (policy != "request" && policy != "optional") return SSL_VERIFY_NONE;
  // OpenSSL calls the check only when a certificate came; the pinned check
  // must fail a client that sends none.
  if (listen.ClientVerify == "cert") return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  return SSL_VERIFY_PEER;
}

// Where the verify callback keeps the certificate of a client it refused:
// OpenSSL keeps a peer certificate only once it has passed.
int refusedCertificateIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr,
                           [](void*, void* certificate, CRYPTO_EX_DATA*, int, long, void*) {
                             X509_free(static_cast<X509*>(certificate));
                           });
  return index;
}

void keepRefusedCertificate(X509_STORE_CTX* storeCtx) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
  if (!ssl || !leaf || X509_up_ref(leaf) != 1) return;
  X509_free(static_cast<X509*>(SSL_get_ex_data(ssl, refusedCertificateIndex())));
  if (SSL_set_ex_data(ssl, refusedCertificateIndex(), leaf) != 1) X509_free(leaf);
}

// RFC 2253 escapes control characters and bytes above 0x7f, so the text is
// safe to print on one line.
std::string subjectText(X509* certificate) {
  if (!certificate) return {};
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return {};
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

}  // namespace

ClientHandshakeFailure ServerTls::explainFailure(SSL* ssl, unsigned long firstError) const {
  using Cause = ClientHandshakeFailure::Cause;
  ClientHandshakeFailure failure;
  auto* refused = static_cast<X509*>(SSL_get_ex_data(ssl, refusedCertificateIndex()));
  failure.subject = subjectText(refused ? refused : SSL_get0_peer_certificate(ssl));
  const long verify = SSL_get_verify_result(ssl);
  // Only the pinned check records this result; a chain that does not verify
  // records why it did not.
  if (verify == X509_V_ERR_APPLICATION_VERIFICATION) {
    failure.cause = Cause::kPin;
  } else if (verify != X509_V_OK) {
    failure.cause = Cause::kPolicy;
  } else if (ERR_GET_LIB(firstError) == ERR_LIB_SSL &&
             ERR_GET_REASON(firstError) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
    failure.cause = requiresCertificate_ ? Cause::kPolicy : Cause::kPin;
  }
  return failure;
}

bool authenticatesClientsBeforeDial(const TCPListen& listen) {
  // Exactly the sides whose handshake fails without a certificate: every
  // check (chain, pin) then runs within it.
  return (verifyMode(listen) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT) != 0;
}

SSL_CTX* ServerTls::context(std::optional<size_t> loop) const {
  const size_t index = loop && *loop + 1 < contexts_.size() ? *loop + 1 : 0;
  return contexts_[index]->ctx.get();
}

// The length of a context's session ticket keys: name, HMAC secret and AES key.
constexpr size_t kTicketKeysLength = 16 + 32 + 32;

Result<std::string> ServerTls::ticketKeys() const {
  std::string keys(kTicketKeysLength, '\0');
  if (SSL_CTX_get_tlsext_ticket_keys(contexts_.front()->ctx.get(), keys.data(),
                                     static_cast<long>(keys.size())) != 1) {
    return fail(takeOpenSslErrors("tls: cannot read the session ticket keys"));
  }
  return keys;
}

Status ServerTls::useTicketKeys(std::string_view keys) const {
  if (keys.size() != kTicketKeysLength) return fail("tls: session ticket keys of a wrong length");
  std::string copy(keys);
  Status status;
  for (const auto& context : contexts_) {
    if (SSL_CTX_set_tlsext_ticket_keys(context->ctx.get(), copy.data(),
                                       static_cast<long>(copy.size())) != 1) {
      status = fail(takeOpenSslErrors("tls: cannot use the session ticket keys"));
      break;
    }
  }
  OPENSSL_cleanse(copy.data(), copy.size());
  return status;
}

struct ServerTlsBuilder {
  // What every context of the tunnel is built from.
  struct Common {
    int verifyFlags = SSL_VERIFY_NONE;
    X509StorePtr caStore;      // the client CA pool; none: the system's roots
    X509NameStackPtr caNames;  // offered to clients; each context takes a copy
    unsigned char sessionContext[SHA256_DIGEST_LENGTH] = {};
    TlsSettings settings;
  };

  // Verification is one callback for the whole chain: it verifies only under
  // the policies that do, then runs the pinned check.
  static int verifyClient(X509_STORE_CTX* storeCtx, void* arg) {
    const auto* tls = static_cast<const ServerTls*>(arg);
    if ((tls->verifyChain_ && X509_verify_cert(storeCtx) != 1) ||
        (tls->pin_ && !checkPinnedCertificate(storeCtx, tls->pinnedPems_))) {
      keepRefusedCertificate(storeCtx);
      return 0;
    }
    return 1;
  }

  // With several certificates, the first whose leaf matches the client's
  // server name replaces the default (the first).
  static int selectCertificate(SSL* ssl, void* arg) {
    const auto* context = static_cast<const ServerTls::Context*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name || context->pairs.size() < 2) return 1;
    for (const auto& pair : context->pairs) {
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

  // The subjects of the pool's certificates, the CA names offered to clients.
  static X509NameStackPtr subjectNames(X509_STORE* store) {
    X509NameStackPtr names(sk_X509_NAME_new_null());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; names && i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      X509_NAME* name = cert ? X509_NAME_dup(X509_get_subject_name(cert)) : nullptr;
      if (name && !sk_X509_NAME_push(names.get(), name)) X509_NAME_free(name);
    }
    return names;
  }

  // One context in `library` (null: the default), with `pairs` decoded there.
  static Status addContext(ServerTls& tls, const Common& common, OSSL_LIB_CTX* library,
                           std::vector<KeyPair> pairs) {
    auto context = std::make_unique<ServerTls::Context>();
    context->pairs = std::move(pairs);
    context->ctx.reset(SSL_CTX_new_ex(library, nullptr, TLS_server_method()));
    SSL_CTX* ctx = context->ctx.get();
    if (!ctx) return fail(takeOpenSslErrors("tls: cannot create a server context"));
    SSL_CTX_set_verify(ctx, common.verifyFlags, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyClient, &tls);
    if (common.caStore) {
      SSL_CTX_set_client_CA_list(ctx, SSL_dup_CA_list(common.caNames.get()));
      SSL_CTX_set1_cert_store(ctx, common.caStore.get());
    } else if (X509_STORE* roots = systemRootStore()) {
      SSL_CTX_set1_cert_store(ctx, roots);
    }
    // Sessions resume only within the tunnel that made them.
    SSL_CTX_set_session_id_context(ctx, common.sessionContext, sizeof common.sessionContext);
    const KeyPair& first = context->pairs.front();
    if (SSL_CTX_use_cert_and_key(ctx, first.leaf.get(), first.key.get(), first.chain.get(), 1) !=
        1) {
      return fail(takeOpenSslErrors("tls: cannot use the certificate"));
    }
    SSL_CTX_set_cert_cb(ctx, selectCertificate, context.get());
    if (Status status = applyToContext(common.settings, ctx, TlsRole::kServer); !status) {
      return status;
    }
    tls.contexts_.push_back(std::move(context));
    return {};
  }

  // A context in `library` with copies of the first context's certificates
  // and its ticket keys, keeping its sessions in the shared cache.
  static Status addLoopContext(ServerTls& tls, const Common& common, OSSL_LIB_CTX* library,
                               unsigned char* ticketKeys) {
    std::vector<KeyPair> copies;
    for (const KeyPair& pair : tls.contexts_.front()->pairs) {
      auto copy = copyKeyPair(pair, library);
      if (!copy) return fail(copy.error());
      copies.push_back(std::move(*copy));
    }
    if (Status status = addContext(tls, common, library, std::move(copies)); !status) {
      return status;
    }
    SSL_CTX* ctx = tls.contexts_.back()->ctx.get();
    tls.sessions_->serve(ctx);
    if (SSL_CTX_set_tlsext_ticket_keys(ctx, ticketKeys, kTicketKeysLength) != 1) {
      return fail(takeOpenSslErrors("tls: cannot share the session ticket keys"));
    }
    return {};
  }

  // A context for each loop's library context, sharing the first context's
  // ticket keys and one session cache, so that a session made on one loop
  // resumes on every other.
  static Status addLoopContexts(ServerTls& tls, const Common& common) {
    const LoopLibraries libraries = loopLibraries();
    if (libraries.count == 0) return {};
    SSL_CTX* shared = tls.contexts_.front()->ctx.get();
    unsigned char ticketKeys[kTicketKeysLength];
    if (SSL_CTX_get_tlsext_ticket_keys(shared, ticketKeys, sizeof ticketKeys) != 1) {
      return fail(takeOpenSslErrors("tls: cannot read the session ticket keys"));
    }
    tls.sessions_ = std::make_unique<SharedSessionCache>(
        static_cast<size_t>(SSL_CTX_sess_get_cache_size(shared)));
    tls.sessions_->serve(shared);
    Status status;
    for (size_t i = 0; i < libraries.count && status; ++i) {
      status = addLoopContext(tls, common, libraries.contexts[i], ticketKeys);
    }
    OPENSSL_cleanse(ticketKeys, sizeof ticketKeys);
    return status;
  }

  // Makes every context issue and accept tickets under the "ticket-keys" of
  // the listen side, each with the cipher of its own library context.
  static Status installSharedKeys(ServerTls& tls,
                                  const std::shared_ptr<const TicketKeyList>& keys) {
    const LoopLibraries libraries = loopLibraries();
    for (size_t i = 0; i < tls.contexts_.size(); ++i) {
      OSSL_LIB_CTX* library = i == 0 || i > libraries.count ? nullptr : libraries.contexts[i - 1];
      if (Status status = installTicketKeys(tls.contexts_[i]->ctx.get(), keys, library); !status) {
        return status;
      }
    }
    return {};
  }

  // Instances with shared keys serve one service behind a balancer, on addresses of their
  // own: their sessions name the client checks (policy, pin, CAs), not the label nor the
  // keys, whose tickets find their key by name, so that a rotation keeps every session.
  static void keysSessionContext(const TCPListen& listen, unsigned char* out) {
    std::string context = "ticket-keys\n" + listen.ClientAuth + "\n" + listen.ClientVerify + "\n";
    if (listen.CADatas) {
      for (const CertItem& ca : *listen.CADatas) context += "\n" + ca.CertPem;
    }
    SHA256(reinterpret_cast<const unsigned char*>(context.data()), context.size(), out);
  }

  static ServerTlsBuild build(const TCPListen& listen, const std::string& label) {
    auto tls = std::make_shared<ServerTls>();
    std::vector<KeyPair> pairs;
    for (const auto& entry : *listen.Certs) {
      auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (CheckError(errorOf(pair), false, -1, optMono, "Failed to load server certificate: %s.",
                     entry.CertFile)) {
        continue;
      }
      pairs.push_back(std::move(*pair));
    }

    Common common;
    const std::string policy = lowerUnicode(listen.ClientAuth);
    const bool pin = listen.ClientVerify == "cert";
    common.verifyFlags = verifyMode(listen);
    tls->authenticatesBeforeDial_ = authenticatesClientsBeforeDial(listen);
    tls->verifyChain_ = policy == "optional" || policy == "required";
    tls->requiresCertificate_ = policy == "any" || policy == "required";
    tls->pin_ = pin;
    if (pin) tls->pinnedPems_ = caItemTexts(listen.CADatas);

    if (listen.CADatas && !listen.CADatas->empty()) {
      common.caStore = caItemStore(*listen.CADatas);
      if (!common.caStore) return failed(takeOpenSslErrors("tls: cannot create a CA store"));
      common.caNames = subjectNames(common.caStore.get());
    }
    SHA256(reinterpret_cast<const unsigned char*>(label.data()), label.size(),
           common.sessionContext);
    std::shared_ptr<const TicketKeyList> ticketKeys;
    if (listen.TicketKeysData.has_value()) {
      auto keys = parseTicketKeys(*listen.TicketKeysData, "ticket-keys");
      if (!keys) return failed(keys.error().text());
      ticketKeys = std::make_shared<const TicketKeyList>(std::move(*keys));
      keysSessionContext(listen, common.sessionContext);
    }

    if (Status applied = applyCustom(listen.Custom, common.settings); !applied) {
      return {ServerTlsBuild::Outcome::kInvalidCustom, nullptr, applied.error()};
    }
    if (pairs.empty()) return failed("tls: no certificate could be loaded");
    if (Status status = addContext(*tls, common, nullptr, std::move(pairs)); !status) {
      return failed(status.error().text());
    }
    // The loops' own contexts only spare them contention: when one cannot be
    // made (a key that does not copy, say), every loop shares the first one.
    if (!addLoopContexts(*tls, common).has_value()) tls->contexts_.resize(1);
    if (ticketKeys) {
      if (Status status = installSharedKeys(*tls, ticketKeys); !status) {
        return failed(status.error().text());
      }
    }
    return {ServerTlsBuild::Outcome::kReady, std::move(tls), Error()};
  }
};

ServerTlsBuild buildServerTls(const TCPListen& listen, const std::string& label) {
  return ServerTlsBuilder::build(listen, label);
}

}  // namespace kelvane
