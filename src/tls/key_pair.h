#pragma once

#include <string_view>

#include "common/error.h"
#include "tls/openssl_handles.h"

namespace kelvane {

// A TLS certificate: the leaf, the certificates that followed it in the text (in
// that order, possibly none) and the private key matching the leaf.
struct KeyPair {
  X509Ptr leaf;
  X509StackPtr chain;
  EvpPkeyPtr key;
};

// The text returned for a key whose legacy PEM encryption does not undo with the
// pass phrase given (bad block padding after decryption, or a body that is not
// one DER SEQUENCE, which a wrong pass phrase with lucky padding leaves). Callers
// compare with it to decide whether to ask for another pass phrase.
inline constexpr std::string_view kWrongPassphraseText = "x509: decryption password incorrect";

// Builds a certificate and key pair from PEM texts. Only the first PEM block of
// `keyPem` is used. A block with a "DEK-Info" header is decrypted with the bytes
// of `passphrase` as they are (MD5-based key derivation over the first eight IV
// bytes; DES-CBC, DES-EDE3-CBC, AES-128/192/256-CBC); otherwise the pass phrase
// is ignored. Every "CERTIFICATE" block of `certPem` is parsed, in order; the
// first is the leaf. OpenSSL is never allowed to prompt. Stateless, thread-safe.
//
// Error texts (OPENSSL is OpenSSL's error queue, joined by "; "):
//   "x509: malformed DEK-Info header"                   no "," in the header
//   "x509: unsupported PEM cipher \"NAME\""            a cipher not in the list
//   "x509: PEM cipher NAME is not available: OPENSSL"    e.g. no legacy provider
//   "x509: invalid PEM IV: want N hex digits"           wrong length or not hex
//   "x509: encrypted PEM body is not a whole number of N-byte blocks"
//   "x509: pass phrase longer than 2147483647 bytes"
//   "x509: cannot decrypt the PEM block: OPENSSL"       derivation or set-up failed
//   "x509: decryption password incorrect"               bad padding or no DER SEQUENCE
//   "tls: the certificate text holds no CERTIFICATE block"
//   "tls: certificate block I does not parse: OPENSSL"  I counts CERTIFICATE blocks from 0
//   "tls: the key text holds no PEM block"
//   "tls: the private key does not parse: OPENSSL"      also an encrypted PKCS #8 key
//   "tls: the private key does not match the certificate: OPENSSL"
// The decryption errors come first, then the certificate errors, then the key ones.
Result<KeyPair> X509KeyPair(std::string_view certPem, std::string_view keyPem,
                            std::string_view passphrase);

// The same certificates and key decoded again in library context `library`, so
// that handshakes made there use its algorithms alone. OpenSSL's reasons on
// failure.
Result<KeyPair> copyKeyPair(const KeyPair& pair, OSSL_LIB_CTX* library);

// One DER certificate, which must fill `der` exactly; nullptr when it does not parse
// (OpenSSL's reasons are left on its error queue).
X509Ptr parseDerCertificate(std::string_view der);

}  // namespace kelvane
