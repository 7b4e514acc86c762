/*
 * Drains the calling thread's OpenSSL error queue into one string, so that a later failure does
 * not report stale reasons.
 */
#include "tls/openssl_handles.h"

#include <openssl/err.h>

namespace kelvane {

std::string takeOpenSslErrors(const std::string& fallback) {
  std::string text;
  unsigned long code;
  char buffer[256];
  while ((code = ERR_get_error()) != 0) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? fallback : text;
}

}  // namespace kelvane
