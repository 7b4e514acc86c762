#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "tls/key_pair.h"
#include "tls/openssl_handles.h"

namespace kelvane {

// The TLS server side of one tunnel, built once and shared by its connections,
// which keep it alive through their SSL objects' callbacks.
class ServerTls {
 public:
  // The context for new connections.
  SSL_CTX* context() const { return ctx_.get(); }

 private:
  friend struct ServerTlsBuilder;
  SslCtxPtr ctx_;
  std::vector<KeyPair> pairs_;           // configuration order; the first is the default
  std::vector<std::string> pinnedPems_;  // the CA texts, when "client-verify" is "cert"
  bool pin_ = false;
  bool verifyChain_ = false;
};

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
