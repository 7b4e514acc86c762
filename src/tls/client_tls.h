#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "tls/openssl_handles.h"
#include "tls/trust_store.h"

namespace kelvane {

// One loop's client context for a tunnel's backend connections, with what
// building it warned about; defined where it is built.
struct BackendContext;

// What the backend connections of a tunnel share on each event loop: the
// roots, when they are the connect side's CA items ("ca" listed,
// "server-verify" not "skip"), parsed once per tunnel and loop, and the client
// context built from the connect record at the loop's first connection.
// Not across loops: while verifying, OpenSSL caches what it works out of a
// certificate inside the certificate, without a lock.
class BackendRoots {
 private:
  friend struct ClientTlsBuilder;
  // The store of loop `loop`, parsed on that loop's first use; null when
  // OpenSSL cannot allocate one. Called on that loop's thread only.
  X509_STORE* storeOf(size_t loop) const;

  bool fromCaItems_ = false;
  std::vector<CertItem> items_;
  ParsedCaItems parsed_;                          // loop 0's, and the items that add no certificate
  mutable std::vector<X509StorePtr> otherLoops_;  // index i: loop i + 1
  std::string failure_;                           // why there is no store, when there is none
  // Index: loop; each slot is filled and read on its own loop's thread only.
  mutable std::vector<std::shared_ptr<const BackendContext>> contexts_;
};

// Parses the CA items of a connect record when its connections will verify
// against them, for `loops` event loops; nothing is printed (buildClientTls
// gives the warnings).
std::shared_ptr<const BackendRoots> buildBackendRoots(const TCPConnect& connect, size_t loops = 1);

// The TLS client side of one backend connection.
class ClientTls {
 public:
  // An SSL object for the backend connection with the server name, its
  // verification and SNI set; an error when there is no name to verify.
  Result<SslPtr> newSession() const;

  // What a failed handshake of that SSL object says beyond OpenSSL's errors.
  static std::string describeFailure(SSL* ssl);

 private:
  friend struct ClientTlsBuilder;
  std::shared_ptr<const BackendContext> context_;
};

// Builds the client side from a connect record: the server name ("server-name",
// else the address), the first client certificate that builds (a warning for
// each that does not), the roots (the CA items when "ca" is listed and the
// policy is not "skip", taken from `roots`, built from the same record, with
// a warning for each item that adds no certificate; else the system's), the
// pinned check for "cert" and the custom text (a warning when invalid; the
// connection goes ahead).
// The context is made once per loop and kept in `roots`; every connection
// gives the warnings that making it gave. Called on loop `loop`'s thread, and
// `loop` below the count `roots` was built for.
Result<std::unique_ptr<ClientTls>> buildClientTls(const TCPConnect& connect,
                                                  const std::string& label,
                                                  const BackendRoots& roots, size_t loop = 0);

}  // namespace kelvane
