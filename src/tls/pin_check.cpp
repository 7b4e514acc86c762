#include "tls/pin_check.h"

#include <openssl/x509.h>

#include <optional>
#include <string_view>

namespace kelvane {

namespace {

std::optional<std::string> decodeBase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(v);
    if (++count % 4 == 0) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
    }
  }
  int rest = count % 4;
  if (rest == 1 || (rest == 0 && padding != 0) || (rest != 0 && padding != 4 - rest)) {
    return std::nullopt;
  }
  if (rest == 2) out += static_cast<char>(bits >> 4);
  if (rest == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

// A minimal stand-in PEM reader, for this check only: calls `visit` with the data of each
// well-formed "-----BEGIN T-----" ... "-----END T-----" block in order, skipping a leading
// header section, until `visit` returns true. Malformed blocks are passed over.
template <typename Visit>
bool forEachPemBlockData(std::string_view text, Visit visit) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return false;
    size_t lineEnd = text.find('\n', begin);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    pos = lineEnd;
    if (begin != 0 && text[begin - 1] != '\n') continue;
    std::string_view line = text.substr(begin + kBegin.size(), lineEnd - begin - kBegin.size());
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    if (line.size() < kDashes.size() || !line.ends_with(kDashes)) continue;
    std::string end = "\n-----END " + std::string(line.substr(0, line.size() - kDashes.size())) +
                      std::string(kDashes);
    size_t endAt = text.find(end, lineEnd);
    if (endAt == std::string_view::npos) continue;
    std::string_view body = text.substr(lineEnd, endAt - lineEnd);
    // Headers ("Proc-Type: ...") run up to the first empty line.
    size_t firstLineEnd = body.find('\n', 1);
    if (body.substr(0, firstLineEnd).find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\n\r\n");
      if (blank == std::string_view::npos) continue;
      body.remove_prefix(blank + 1);
    }
    auto data = decodeBase64(body);
    if (!data) continue;
    if (visit(*data)) return true;
    pos = endAt + end.size();
  }
  return false;
}

std::string derOf(X509* cert) {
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
  if (leafDer.empty()) return candidates;
  candidates.push_back(std::move(leafDer));

  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(storeCtx);
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(storeCtx);
  if (sent == nullptr || chain == nullptr) return candidates;
  std::vector<std::string> chainDer;
  for (int i = 0; i < sk_X509_num(chain); ++i) chainDer.push_back(derOf(sk_X509_value(chain, i)));
  for (int i = 0; i < sk_X509_num(sent); ++i) {
    X509* cert = sk_X509_value(sent, i);
    if (cert == leaf) continue;
    std::string der = derOf(cert);
    if (der.empty()) continue;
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
  X509_STORE_CTX_set_error(storeCtx, X509_V_ERR_APPLICATION_VERIFICATION);
  return false;
}

}  // namespace kelvane
