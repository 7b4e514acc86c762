// parseTicketKeys on arbitrary file contents: no input may crash or read out of bounds,
// a refusal names the file, and every key accepted is checked against the raw bytes or,
// for a text file, against OpenSSL's own base64 decoding of its line.

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tls/ticket_keys.h"

using namespace kelvane;

namespace {

std::string keyBytes(const TicketKey& key) {
  std::string bytes(key.name.begin(), key.name.end());
  bytes.append(key.hmacSecret.begin(), key.hmacSecret.end());
  bytes.append(key.aesKey.begin(), key.aesKey.end());
  return bytes;
}

std::string decodedByOpenSsl(std::string_view line) {
  std::string out(line.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(line.data()),
                                     static_cast<int>(line.size()));
  if (length < 0) std::abort();  // our decoder took a line OpenSSL's refuses
  const size_t padding = line.ends_with("==") ? 2 : line.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  auto keys = parseTicketKeys(contents, "fuzz.keys");
  if (!keys) {
    if (!keys.error().text().starts_with("fuzz.keys: ")) std::abort();
    return 0;
  }
  if (keys->empty()) std::abort();
  const bool text = std::all_of(contents.begin(), contents.end(), [](char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\r' || c == '\n';
  });
  if (!text) {
    if (keys->size() * kTicketKeyBytes != size) std::abort();
    for (size_t i = 0; i < keys->size(); ++i) {
      if (keyBytes((*keys)[i]) != contents.substr(i * kTicketKeyBytes, kTicketKeyBytes)) {
        std::abort();
      }
    }
    return 0;
  }
  size_t index = 0;
  while (!contents.empty()) {
    const size_t end = std::min(contents.find('\n'), contents.size());
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(std::min(contents.size(), end + 1));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    if (index >= keys->size() || decodedByOpenSsl(line) != keyBytes((*keys)[index])) std::abort();
    ++index;
  }
  if (index != keys->size()) std::abort();
  return 0;
}
