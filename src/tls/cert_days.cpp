#include "tls/cert_days.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "tls/openssl_handles.h"

namespace kelvane {

Result<int> daysLeft(std::string_view pem, std::time_t now) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("tls: out of memory");
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(takeOpenSslErrors("tls: cannot read the certificate"));
  using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OpenSslDeleter<ASN1_TIME, ASN1_TIME_free>>;
  Asn1TimePtr from(ASN1_TIME_set(nullptr, now));
  int days = 0;
  int seconds = 0;
  if (!from || ASN1_TIME_diff(&days, &seconds, from.get(), X509_get0_notAfter(cert.get())) != 1) {
    return fail(takeOpenSslErrors("tls: cannot read the certificate's end date"));
  }
  // The difference comes as whole days plus seconds of the same sign.
  if (seconds < 0) --days;
  return days;
}

}  // namespace kelvane
