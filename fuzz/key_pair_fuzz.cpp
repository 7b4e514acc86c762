// Builds certificate and key pairs from arbitrary certificate, key and pass
// phrase texts (split at the first two NUL bytes): no crash, no prompt, and a
// result that either holds all three parts or an error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tls/ca_pool.h"
#include "tls/key_pair.h"
#include "tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t first = input.find('\0');
  std::string_view cert = input.substr(0, first);
  std::string_view rest = first == input.npos ? std::string_view() : input.substr(first + 1);
  size_t second = rest.find('\0');
  std::string_view key = rest.substr(0, second);
  std::string_view passphrase = second == rest.npos ? std::string_view() : rest.substr(second + 1);

  auto pair = kelvane::X509KeyPair(cert, key, passphrase);
  if (pair && (!pair->leaf || !pair->key)) std::abort();
  if (!pair && pair.error().text().empty()) std::abort();

  // Every block the decoder finds must encode back to a text it decodes alike.
  std::string_view text = input;
  for (int blocks = 0; blocks < 64; ++blocks) {
    auto decoded = kelvane::pemDecode(text);
    if (!decoded) break;
    auto again = kelvane::pemDecode(kelvane::pemEncode(decoded->block));
    if (!again || again->block.data != decoded->block.data ||
        again->block.type != decoded->block.type) {
      std::abort();
    }
    text = decoded->rest;
  }
  kelvane::X509StorePtr store = kelvane::newCaStore();
  (void)kelvane::addPemCertificates(store.get(), input);
  return 0;
}
