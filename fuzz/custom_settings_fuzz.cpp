// applyCustom on arbitrary text, then the result mapped onto a server and a client context:
// no input may crash, hang or leak, and whatever is accepted must be within the tables.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/custom_settings.h"
#include "tls/openssl_handles.h"
#include "tls/settings_mapping.h"

using namespace kelvane;

namespace {

bool isKnownCurve(uint16_t group) {
  return group == 23 || group == 24 || group == 25 || group == 29;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SslCtxPtr server(SSL_CTX_new(TLS_server_method()));
  static SslCtxPtr client(SSL_CTX_new(TLS_client_method()));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  TlsSettings settings;
  Status applied = applyCustom(text, settings);
  if (!applied) {
    const std::string& message = applied.error().text();
    if (!message.starts_with("Invalid custom setting: \"") &&
        !message.starts_with("Unknown custom setting: \"")) {
      std::abort();
    }
    if (!message.ends_with("\"")) std::abort();
  }
  if (settings.cipherSuites) {
    for (uint16_t id : *settings.cipherSuites) {
      bool known = false;
      for (const auto& entry : cipherSuiteNames) known = known || entry.id == id;
      if (!known) std::abort();
    }
  }
  if (settings.curvePreferences) {
    for (uint16_t group : *settings.curvePreferences) {
      if (!isKnownCurve(group)) std::abort();
    }
  }
  // Every value applyCustom accepts must also be accepted by OpenSSL.
  if (!applyToContext(settings, server.get(), TlsRole::kServer)) std::abort();
  if (!applyToContext(settings, client.get(), TlsRole::kClient)) std::abort();
  ERR_clear_error();
  return 0;
}
