#include "tls/client_tls.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include "cli/options.h"
#include "cli/status.h"
#include "tls/custom_settings.h"
#include "tls/key_pair.h"
#include "tls/pin_check.h"
#include "tls/settings_mapping.h"
#include "tls/tls_settings.h"
#include "tls/trust_store.h"

namespace kelvane {
namespace {

constexpr const char* kPinFailureText = "Failed to verify server certificate";

// Where the verify callback leaves the pinned check's failure for the dial error.
int pinFailureIndex() {
  // The index is reserved once per process, so the callback that stores the text and
  // describeFailure use the same slot.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Only bare addresses count: "::1" is a literal, while "[::1]" or an address with a port is
// treated as a host name.
bool isIpLiteral(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 ||
         inet_pton(AF_INET6, name.c_str(), address) == 1;
}

}  // namespace

// What building a loop's context warned about, in the order it was found:
// every connection of that loop gives the same warnings.
struct BuildWarnings {
  std::vector<std::pair<size_t, Error>> pairs;  // position in "certs", and why it did not build
  bool caItems = false;                         // the CA items were reached
  Status custom;                                // the custom text's outcome, once reached
};

struct BackendContext {
  SslCtxPtr ctx;
  std::string serverName;
  bool skipVerify = false;
  bool pin = false;
  std::vector<std::string> pinnedPems;
  BuildWarnings warnings;
};

struct ClientTlsBuilder {
  static int verifyServer(X509_STORE_CTX* storeCtx, void* arg) {
    const auto* context = static_cast<const BackendContext*>(arg);
    if (X509_verify_cert(storeCtx) != 1) return 0;
    if (context->pin && !checkPinnedCertificate(storeCtx, context->pinnedPems)) {
      auto* ssl = static_cast<SSL*>(
          X509_STORE_CTX_get_ex_data(storeCtx, SSL_get_ex_data_X509_STORE_CTX_idx()));
      if (ssl) SSL_set_ex_data(ssl, pinFailureIndex(), const_cast<char*>(kPinFailureText));
      return 0;
    }
    return 1;
  }

  static std::shared_ptr<const BackendRoots> buildRoots(const TCPConnect& connect, size_t loops) {
    auto roots = std::make_shared<BackendRoots>();
    roots->contexts_.resize(loops > 1 ? loops : 1);
    roots->fromCaItems_ =
        connect.CACerts && !connect.CACerts->empty() && connect.ServerVerify != "skip";
    if (!roots->fromCaItems_) return roots;
    if (connect.CADatas) roots->items_ = *connect.CADatas;
    roots->parsed_ = parseCaItems(roots->items_);
    roots->otherLoops_.resize(loops > 1 ? loops - 1 : 0);
    if (!roots->parsed_.store) roots->failure_ = takeOpenSslErrors("tls: cannot create a CA store");
    return roots;
  }

  static void giveWarnings(const BuildWarnings& warnings, const BackendRoots& roots,
                           const std::string& label) {
    for (const auto& [position, error] : warnings.pairs) {
      CheckError(error, false, -1, optMono,
                 "Failed to load client certificate and private key: %s - %d.", label, position);
    }
    if (warnings.caItems) warnEmptyCaItems(roots.parsed_);
    // The start-up check already refused an invalid text; entries before an
    // error still apply.
    CheckError(warnings.custom, false, -1, optMono, "Tunnel %s connect settings is invalid.",
               label);
  }

  // Fills `context` from the connect record, noting each warning in it; a
  // failure leaves the warnings found up to that point.
  static Status makeContext(const TCPConnect& connect, const BackendRoots& roots, size_t loop,
                            BackendContext& context) {
    context.serverName = connect.ServerName.empty() ? connect.Addr : connect.ServerName;
    context.skipVerify = connect.ServerVerify == "skip";
    context.ctx.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* ctx = context.ctx.get();
    if (!ctx) return fail(takeOpenSslErrors("tls: cannot create a client context"));

    bool haveCertificate = false;
    if (connect.Certs) {
      for (size_t i = 0; i < connect.Certs->size(); ++i) {
        const CertKeyPair& entry = (*connect.Certs)[i];
        auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
        if (!pair) {
          context.warnings.pairs.emplace_back(i, pair.error());
          continue;
        }
        // The first pair that builds is the one presented.
        if (!haveCertificate && SSL_CTX_use_cert_and_key(ctx, pair->leaf.get(), pair->key.get(),
                                                         pair->chain.get(), 1) == 1) {
          haveCertificate = true;
        }
      }
    }

    if (roots.fromCaItems_) {
      // Parsed once for the tunnel; warned about for every connection.
      context.warnings.caItems = true;
      X509_STORE* store = roots.storeOf(loop);
      if (!store) return fail(roots.failure_);
      SSL_CTX_set1_cert_store(ctx, store);
    } else if (X509_STORE* system = systemRootStore()) {
      SSL_CTX_set1_cert_store(ctx, system);
    }

    if (connect.ServerVerify == "cert") {
      context.pin = true;
      context.pinnedPems = caItemTexts(connect.CADatas);
    }
    if (context.skipVerify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, verifyServer, &context);
    }

    TlsSettings settings;
    context.warnings.custom = applyCustom(connect.Custom, settings);
    return applyToContext(settings, ctx, TlsRole::kClient);
  }

  static Result<std::unique_ptr<ClientTls>> build(const TCPConnect& connect,
                                                  const std::string& label,
                                                  const BackendRoots& roots, size_t loop) {
    // A loop outside the count built for keeps no context: another loop's slot is not its own.
    const bool cached = loop < roots.contexts_.size();
    auto tls = std::make_unique<ClientTls>();
    if (cached && roots.contexts_[loop]) {
      tls->context_ = roots.contexts_[loop];
      giveWarnings(tls->context_->warnings, roots, label);
      return tls;
    }
    auto context = std::make_shared<BackendContext>();
    Status made = makeContext(connect, roots, loop, *context);
    giveWarnings(context->warnings, roots, label);
    // A context that failed is made again, with its warnings, for the next connection.
    if (!made) return fail(made.error());
    if (cached) roots.contexts_[loop] = context;
    tls->context_ = std::move(context);
    return tls;
  }
};

X509_STORE* BackendRoots::storeOf(size_t loop) const {
  if (loop == 0 || loop > otherLoops_.size()) return parsed_.store.get();
  X509StorePtr& store = otherLoops_[loop - 1];
  if (!store) store = parseCaItems(items_).store;
  return store.get();
}

std::shared_ptr<const BackendRoots> buildBackendRoots(const TCPConnect& connect, size_t loops) {
  return ClientTlsBuilder::buildRoots(connect, loops);
}

Result<std::unique_ptr<ClientTls>> buildClientTls(const TCPConnect& connect,
                                                  const std::string& label,
                                                  const BackendRoots& roots, size_t loop) {
  return ClientTlsBuilder::build(connect, label, roots, loop);
}

Result<SslPtr> ClientTls::newSession() const {
  const BackendContext& context = *context_;
  const std::string& serverName = context.serverName;
  if (!context.skipVerify && serverName.empty()) {
    return fail("tls: no server name to verify the backend's certificate against");
  }
  SslPtr ssl(SSL_new(context.ctx.get()));
  if (!ssl) return fail(takeOpenSslErrors("tls: cannot create a session"));
  const bool ip = isIpLiteral(serverName);
  if (!serverName.empty() && !ip) SSL_set_tlsext_host_name(ssl.get(), serverName.c_str());
  if (!context.skipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                : SSL_set1_host(ssl.get(), serverName.c_str());
    if (ok != 1) return fail(takeOpenSslErrors("tls: cannot set the name to verify"));
  }
  return ssl;
}

std::string ClientTls::describeFailure(SSL* ssl) {
  const char* text = static_cast<const char*>(SSL_get_ex_data(ssl, pinFailureIndex()));
  return text ? text : "";
}

}  // namespace kelvane
