#pragma once

#include <openssl/x509_vfy.h>

#include <span>
#include <string>
#include <vector>

namespace kelvane {

// The pinned-certificate check: true when one of `candidates` (DER certificates, in order)
// equals, byte for byte, the data of some PEM block of `pemTexts` (each text may hold
// several blocks; the block type is not looked at). Pure; reads the texts anew every call.
bool pinnedCertificateMatches(std::span<const std::string> candidates,
                              std::span<const std::string> pemTexts);

// The candidates of a handshake, as DER: the peer's own certificate, then each further
// certificate that the peer sent, in the order sent, when it is also in the chain that
// X509_verify_cert built. Call it from a cert-verify callback after X509_verify_cert
// succeeded, or without having run it: then there is no chain and only the peer's own
// certificate counts.
std::vector<std::string> pinCandidates(X509_STORE_CTX* storeCtx);

// Runs the check for a handshake. On failure it records X509_V_ERR_APPLICATION_VERIFICATION
// in `storeCtx` and returns false, which the cert-verify callback passes on.
bool checkPinnedCertificate(X509_STORE_CTX* storeCtx, std::span<const std::string> pemTexts);

}  // namespace kelvane
