#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "tls/openssl_handles.h"

namespace kelvane {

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
// policy is not "skip", else the system's), the pinned check for "cert" and the
// custom text (a warning when invalid; the connection goes ahead).
Result<std::unique_ptr<ClientTls>> buildClientTls(const TCPConnect& connect,
                                                  const std::string& label);

}  // namespace kelvane
