/*
 * Collects the expiry times of the certificates in a configuration, one entry per tunnel, role,
 * subject and serial. The overload for a Config goes through the tunnels and hands each PEM text
 * to the overload for one text, which decodes it block by block. The joined list is then reduced
 * to unique entries, in order of first appearance.
 */
#include "observe/certificate_expiry.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <map>
#include <optional>
#include <tuple>

#include "tls/key_pair.h"
#include "tls/openssl_handles.h"
#include "tls/pem.h"

namespace kelvane {
namespace {

std::string subjectText(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // RFC 2253 escapes bytes above 127; a label value may hold UTF-8 as it is.
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                     XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Both the number and the hex text are allocated by OpenSSL for the caller, and each is freed on
// every path that got it. An empty text stands for a failure.
std::string serialText(X509* cert) {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  if (!number) return {};
  char* hex = BN_bn2hex(number);
  BN_free(number);
  if (!hex) return {};
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

std::optional<int64_t> notAfterSeconds(X509* cert) {
  std::tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local time zone.
  return static_cast<int64_t>(::timegm(&when));
}

void addTexts(std::vector<CertificateExpiry>& out, const OptionalList<CertKeyPair>& pairs,
              const std::string& tunnel, std::string_view role) {
  if (!pairs) return;
  for (const CertKeyPair& pair : *pairs) {
    for (auto& found : certificateExpiries(pair.CertPem, tunnel, role)) {
      out.push_back(std::move(found));
    }
  }
}

void addTexts(std::vector<CertificateExpiry>& out, const OptionalList<CertItem>& items,
              const std::string& tunnel) {
  if (!items) return;
  for (const CertItem& item : *items) {
    for (auto& found : certificateExpiries(item.CertPem, tunnel, "ca")) {
      out.push_back(std::move(found));
    }
  }
}

}  // namespace

std::vector<CertificateExpiry> certificateExpiries(std::string_view pem, const std::string& tunnel,
                                                   std::string_view role) {
  std::vector<CertificateExpiry> found;
  std::string_view rest = pem;
  while (auto decoded = pemDecode(rest)) {
    // Moved on before any `continue`, or a skipped block would be decoded again without end.
    rest = decoded->rest;
    if (decoded->block.type != "CERTIFICATE") continue;
    X509Ptr cert = parseDerCertificate(decoded->block.data);
    if (!cert) continue;
    const auto notAfter = notAfterSeconds(cert.get());
    if (!notAfter) continue;
    found.push_back(
        {tunnel, std::string(role), subjectText(cert.get()), serialText(cert.get()), *notAfter});
  }
  // Blocks that fail to parse can leave entries in this thread's OpenSSL error queue, where a
  // later, unrelated call could take them for its own.
  ERR_clear_error();
  return found;
}

std::vector<CertificateExpiry> certificateExpiries(const Config& config) {
  std::vector<CertificateExpiry> all;
  if (config.Tunnels) {
    for (const Tunnel& tunnel : *config.Tunnels) {
      const std::string name = tunnel.Name();
      addTexts(all, tunnel.Listen.Certs, name, "served");
      addTexts(all, tunnel.Connect.Certs, name, "client");
      addTexts(all, tunnel.Listen.CADatas, name);
      addTexts(all, tunnel.Connect.CADatas, name);
    }
  }
  // Two equal series would make a scraper drop the whole page.
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  // Maps each key to its index in `unique`; an index stays valid when the vector grows. A CA
  // listed on both sides of a tunnel is added at its first sight, and the second only lowers
  // notAfter if its own is earlier.
  std::map<Key, size_t> firstOf;
  std::vector<CertificateExpiry> unique;
  for (CertificateExpiry& expiry : all) {
    // The key copies the strings, because `expiry` may be moved from below.
    Key key{expiry.tunnel, expiry.role, expiry.subject, expiry.serial};
    auto [it, added] = firstOf.try_emplace(std::move(key), unique.size());
    if (added) {
      unique.push_back(std::move(expiry));
    } else if (expiry.notAfter < unique[it->second].notAfter) {
      unique[it->second].notAfter = expiry.notAfter;
    }
  }
  return unique;
}

}  // namespace kelvane
