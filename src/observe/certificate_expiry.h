#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace kelvane {

// One certificate that the daemon holds, and when it stops being valid.
struct CertificateExpiry {
  std::string tunnel;    // Tunnel::Name()
  std::string role;      // "served" (listen certs), "client" (connect certs) or "ca"
  std::string subject;   // RFC 2253 form, UTF-8 kept
  std::string serial;    // upper-case hex
  int64_t notAfter = 0;  // seconds since the epoch, UTC
};

// Every certificate in the loaded PEM texts of `config` (each block of a
// chain, every CA of a bundle), in the order of the file. Blocks that do not
// parse are left out. Certificates that would show as the same series (the same
// CA on both sides of a tunnel) appear once, with the earliest notAfter.
std::vector<CertificateExpiry> certificateExpiries(const Config& config);

// The same for one PEM text.
std::vector<CertificateExpiry> certificateExpiries(std::string_view pem, const std::string& tunnel,
                                                   std::string_view role);

}  // namespace kelvane
