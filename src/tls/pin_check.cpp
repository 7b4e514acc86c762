/*
 * Encodes a peer's certificates as DER and compares them with the decoded blocks of the pinned PEM
 * texts. checkPinnedCertificate gathers the candidates from the store context, leaf first, and the
 * matcher stops at the first equal pair. With no candidates or no texts nothing matches, so the
 * check returns false.
 */
#include "tls/pin_check.h"

#include <openssl/x509.h>

#include <string_view>

#include "tls/pem.h"

namespace kelvane {

namespace {

// Calls `visit` with the data of each PEM block of `text` in order until it
// returns true; the block type is not looked at.
template <typename Visit>
bool forEachPemBlockData(std::string_view text, Visit visit) {
  while (auto decoded = pemDecode(text)) {
    if (visit(decoded->block.data)) return true;
    text = decoded->rest;
  }
  return false;
}

std::string derOf(X509* cert) {
  // This call only measures; the second one advances the pointer it is given, hence the separate
  // `out`.
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  std::string der(static_cast<size_t>(length), '\0');
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &out) != length) return {};
  return der;
}

}  // namespace

bool pinnedCertificateMatches(std::span<const std::string> candidates,
                              std::span<const std::string> pemTexts) {
  for (const auto& candidate : candidates) {
    for (const auto& pem : pemTexts) {
      if (forEachPemBlockData(pem, [&](const std::string& data) { return data == candidate; })) {
        return true;
      }
    }
  }
  return false;
}

std::vector<std::string> pinCandidates(X509_STORE_CTX* storeCtx) {
  std::vector<std::string> candidates;
  X509* leaf = X509_STORE_CTX_get0_cert(storeCtx);
  if (leaf == nullptr) return candidates;
  std::string leafDer = derOf(leaf);
  // pemDecode accepts a block with an empty body, which an empty candidate would equal, so a
  // failed encoding is never pushed.
  if (leafDer.empty()) return candidates;
  candidates.push_back(std::move(leafDer));

  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeCtx);
  if (sent == nullptr || chain == nullptr) return candidates;
  std::vector<std::string> chainDer;
  chainDer.reserve(static_cast<size_t>(sk_X509_num(chain)));
  for (int i = 0; i < sk_X509_num(chain); ++i) chainDer.push_back(derOf(sk_X509_value(chain, i)));
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (cert == leaf) continue;
    std::string der = derOf(cert);
    if (der.empty()) continue;
    // Comparing encodings lets distinct X509 objects of one certificate match; the break keeps the
    // moved-from `der` from being compared again.
    for (const auto& inChain : chainDer) {
      if (inChain == der) {
        candidates.push_back(std::move(der));
        break;
      }
    }
  }
  return candidates;
}

bool checkPinnedCertificate(X509_STORE_CTX* storeCtx, std::span<const std::string> pemTexts) {
  if (pinnedCertificateMatches(pinCandidates(storeCtx), pemTexts)) return true;
  // ServerTls::explainFailure reads this result to name the pin, not the policy, as the cause.
  X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

}  // namespace kelvane
