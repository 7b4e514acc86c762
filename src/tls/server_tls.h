#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "tls/key_pair.h"
#include "tls/openssl_handles.h"
#include "tls/session_cache.h"

namespace kelvane {

// Why a client's handshake failed, as its connection's report names it.
struct ClientHandshakeFailure {
  enum class Cause { kHandshake, kPolicy, kPin };
  Cause cause = Cause::kHandshake;
  // The subject of the certificate the client sent, in the RFC 2253 form
  // ("CN=client,O=Example"); empty when none came.
  std::string subject;
};

// The TLS server side of one tunnel, built once and shared by its connections,
// which keep it alive through their SSL objects' callbacks.
//
// It holds one context in the default library context and, when the loops
// have library contexts of their own, one more per loop, each with the
// certificates decoded there: the same settings, session tickets and session
// cache throughout, so a client cannot tell which loop it reached.
class ServerTls {
 public:
  // The context for a new connection on `loop` (none: the shared one).
  SSL_CTX* context(std::optional<size_t> loop = std::nullopt) const;

  // How many contexts there are: one, or one more than there are loops.
  size_t contextCount() const { return contexts_.size(); }

  // Whether a client's handshake must succeed before its backend is dialled
  // (authenticatesClientsBeforeDial of the listen record it was built from).
  bool authenticatesBeforeDial() const { return authenticatesBeforeDial_; }

  // After a failed handshake of one of this side's SSL objects: whether the
  // client-certificate policy refused the client (no certificate where one is
  // required, or a chain that did not verify), the pin did (a certificate not
  // listed, or none where only the pin asks for one), or neither.
  // `firstError` is the first error OpenSSL queued for the failure.
  ClientHandshakeFailure explainFailure(SSL* ssl, unsigned long firstError) const;
  // The session ticket keys that every context shares, so that a daemon taking
  // the tunnel over resumes its clients' sessions; secret.
  Result<std::string> ticketKeys() const;
  // Makes every context use `keys` (from ticketKeys()). Only before the first
  // handshake: the contexts are shared without a lock.
  Status useTicketKeys(std::string_view keys) const;

 private:
  friend struct ServerTlsBuilder;
  struct Context {
    SslCtxPtr ctx;
    std::vector<KeyPair> pairs;  // configuration order; the first is the default
  };
  std::vector<std::string> pinnedPems_;  // the CA texts, when "client-verify" is "cert"
  bool pin_ = false;
  bool verifyChain_ = false;
  bool requiresCertificate_ = false;  // by the policy itself, not only for the pin
  bool authenticatesBeforeDial_ = false;
  // Before the contexts, which use it until they are freed.
  std::unique_ptr<SharedSessionCache> sessions_;
  std::vector<std::unique_ptr<Context>> contexts_;  // the shared one first
};

// Whether a TLS listen side turns away every client without a certificate
// that passes its checks: "client-auth" "any" or "required" (lower-cased, not
// trimmed), or a "client-verify" "cert" pin under a policy that asks for a
// certificate. Such a side finishes the client's handshake before dialling,
// so that a client that never authenticates reaches no backend; any other
// side dials first.
bool authenticatesClientsBeforeDial(const TCPListen& listen);

// What building the server side came to.
struct ServerTlsBuild {
  enum class Outcome { kReady, kInvalidCustom, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::shared_ptr<const ServerTls> tls;  // kReady
  Error error;                           // kInvalidCustom, kFailed
};

// Builds the TLS server side of a listen record: every certificate pair that
// builds (a warning for each that does not), the client-certificate policy
// from the lower-cased "client-auth", the client CA pool, the pinned check for
// "client-verify" "cert", then the custom text. No certificate, or OpenSSL
// refusing a setting, is kFailed; an invalid custom text is kInvalidCustom.
ServerTlsBuild buildServerTls(const TCPListen& listen, const std::string& label);

}  // namespace kelvane
