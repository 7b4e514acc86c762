#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "tls/openssl_handles.h"
#include "tls/trust_store.h"

namespace kelvane {

// The roots that a tunnel's backend connections verify against when they are
// the connect side's CA items ("ca" listed, "server-verify" not "skip"),
// parsed once per tunnel and shared by its connections on every loop. That
// is safe: the store is reference-counted, nothing changes it once built (it
// has no lookup method that loads certificates on demand), and OpenSSL locks
// it for each lookup while verifying.
class BackendRoots {
 private:
  friend struct ClientTlsBuilder;
  bool fromCaItems_ = false;
  ParsedCaItems parsed_;
  std::string failure_;  // why there is no store, when there is none
};

// Parses the CA items of a connect record when its connections will verify
// against them; nothing is printed (buildClientTls gives the warnings).
std::shared_ptr<const BackendRoots> buildBackendRoots(const TCPConnect& connect);

// The TLS client side of one backend connection, built anew for each.
class ClientTls {
 public:
  // An SSL object for the backend connection with the server name, its
  // verification and SNI set; an error when there is no name to verify.
  Result<SslPtr> newSession() const;

  // What a failed handshake of that SSL object says beyond OpenSSL's errors.
  static std::string describeFailure(SSL* ssl);

 private:
  friend struct ClientTlsBuilder;
  SslCtxPtr ctx_;
  std::string serverName_;
  bool skipVerify_ = false;
  bool pin_ = false;
  std::vector<std::string> pinnedPems_;
};

// Builds the client side from a connect record: the server name ("server-name",
// else the address), the first client certificate that builds (a warning for
// each that does not), the roots (the CA items when "ca" is listed and the
// policy is not "skip", taken from `roots`, built from the same record, with
// a warning for each item that adds no certificate; else the system's), the
// pinned check for "cert" and the custom text (a warning when invalid; the
// connection goes ahead).
Result<std::unique_ptr<ClientTls>> buildClientTls(const TCPConnect& connect,
                                                  const std::string& label,
                                                  const BackendRoots& roots);

}  // namespace kelvane
