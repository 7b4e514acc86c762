#include "tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "tls/openssl_handles.h"

namespace kelvane {
namespace {

// A keys file holds a few keys; this leaves room for thousands.
constexpr size_t kMaxKeysFileBytes = size_t{1} << 20;

// Decoded key bytes on the stack, wiped on every way out of the scope.
struct KeyBytes {
  std::array<unsigned char, kTicketKeyBytes> bytes{};
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { wipeBytes(bytes.data(), bytes.size()); }
};

// Fills the key in place in the list, so that no copy of it is left on the stack.
void appendKey(TicketKeyList& keys, const unsigned char* bytes, TicketKeyLayout layout) {
  const bool hmacFirst = layout == TicketKeyLayout::kNameHmacAes;
  TicketKey& key = keys.emplace_back();
  std::memcpy(key.name.data(), bytes, key.name.size());
  std::memcpy(key.hmacSecret.data(), bytes + (hmacFirst ? 16 : 48), key.hmacSecret.size());
  std::memcpy(key.aesKey.data(), bytes + (hmacFirst ? 48 : 16), key.aesKey.size());
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64: whole groups of four, "=" only as the padding of the last group.
// Writes only when the text decodes to exactly `out.size()` bytes.
Status decodeBase64Key(std::string_view text, std::array<unsigned char, kTicketKeyBytes>& out) {
  if (text.size() % 4 != 0) return fail("not base64 (its length is not a multiple of 4)");
  const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (base64Value(text[i]) < 0)
      return fail("not base64 (character " + std::to_string(i + 1) + ")");
  }
  const size_t decoded = text.size() / 4 * 3 - padding;
  if (decoded != out.size()) {
    return fail("decodes to " + std::to_string(decoded) + " bytes, not " +
                std::to_string(out.size()));
  }
  size_t at = 0;
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int value = text[i + j] == '=' ? 0 : base64Value(text[i + j]);
      group = group << 6 | static_cast<uint32_t>(value);
    }
    for (int shift = 16; shift >= 0 && at < out.size(); shift -= 8) {
      out[at++] = static_cast<unsigned char>(group >> shift & 0xff);
    }
  }
  // Bits that the padding drops must be zero, or two texts would name one key.
  const int last = base64Value(text[text.size() - padding - 1]);
  if ((padding == 1 && (last & 0x3) != 0) || (padding == 2 && (last & 0xf) != 0)) {
    return fail("not base64 (bits after the last byte)");
  }
  return {};
}

bool looksLikeText(std::string_view contents) {
  return std::all_of(contents.begin(), contents.end(), [](char c) {
    return (c >= 0x20 && c <= 0x7e) || c == '\t' || c == '\r' || c == '\n';
  });
}

Result<TicketKeyList> parseBinaryKeys(std::string_view contents, const std::string& path,
                                      TicketKeyLayout layout) {
  if (contents.size() % kTicketKeyBytes != 0) {
    return fail(path + ": " + std::to_string(contents.size()) +
                " bytes is not a whole number of 80-byte session ticket keys");
  }
  TicketKeyList keys;
  keys.reserve(contents.size() / kTicketKeyBytes);
  for (size_t at = 0; at < contents.size(); at += kTicketKeyBytes) {
    appendKey(keys, reinterpret_cast<const unsigned char*>(contents.data() + at), layout);
  }
  return keys;
}

Result<TicketKeyList> parseTextKeys(std::string_view contents, const std::string& path,
                                    TicketKeyLayout layout) {
  TicketKeyList keys;
  size_t lineNumber = 0;
  while (!contents.empty()) {
    ++lineNumber;
    const size_t end = std::min(contents.find('\n'), contents.size());
    std::string_view line = contents.substr(0, end);
    contents.remove_prefix(std::min(contents.size(), end + 1));
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") + 1 - first);
    KeyBytes raw;
    if (Status decoded = decodeBase64Key(line, raw.bytes); !decoded) {
      return fail(path + ": line " + std::to_string(lineNumber) + ": " + decoded.error().text());
    }
    appendKey(keys, raw.bytes.data(), layout);
  }
  if (keys.empty()) return fail(path + ": holds no session ticket keys");
  return keys;
}

struct InstalledKeys {
  std::shared_ptr<const TicketKeyList> keys;
  EvpCipherPtr cipher;
  OSSL_LIB_CTX* library = nullptr;
};

void freeInstalledKeys(void*, void* installed, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<InstalledKeys*>(installed);
}

int keysIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeInstalledKeys);
  return index;
}

// OpenSSL's codes: 1 the parameters are set, 2 set and the ticket is to be renewed,
// 0 no key for this ticket (a full handshake follows), below 0 a failure.
int ticketKeyCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipherCtx,
                      EVP_MAC_CTX* macCtx, int encrypt) {
  const auto* installed =
      static_cast<const InstalledKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  if (!installed) return -1;
  const TicketKeyList& keys = *installed->keys;
  const EVP_CIPHER* cipher = installed->cipher.get();
  const TicketKey* key = &keys.front();
  int found = 1;
  if (encrypt) {
    std::memcpy(name, key->name.data(), key->name.size());
    const int ivLength = EVP_CIPHER_get_iv_length(cipher);
    if (ivLength <= 0 ||
        RAND_bytes_ex(installed->library, iv, static_cast<size_t>(ivLength), 0) != 1 ||
        EVP_EncryptInit_ex2(cipherCtx, cipher, key->aesKey.data(), iv, nullptr) != 1) {
      return -1;
    }
  } else {
    auto match = std::find_if(keys.begin(), keys.end(), [name](const TicketKey& candidate) {
      return std::equal(candidate.name.begin(), candidate.name.end(), name);
    });
    if (match == keys.end()) return 0;
    key = &*match;
    found = match == keys.begin() ? 1 : 2;
    if (EVP_DecryptInit_ex2(cipherCtx, cipher, key->aesKey.data(), iv, nullptr) != 1) return -1;
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY,
                                        const_cast<unsigned char*>(key->hmacSecret.data()),
                                        key->hmacSecret.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(macCtx, params) == 1 ? found : -1;
}

}  // namespace

Result<TicketKeyList> parseTicketKeys(std::string_view contents, const std::string& path,
                                      TicketKeyLayout layout) {
  // 80 random bytes are all printable once in about 10^33 files: text and raw keys do
  // not meet, and a text file with a stray byte still gets its line named.
  if (!looksLikeText(contents)) return parseBinaryKeys(contents, path, layout);
  return parseTextKeys(contents, path, layout);
}

std::string encodeTicketKeys(const TicketKeyList& keys) {
  std::string text;
  // Reserved whole, so that no reallocation leaves a copy of a key behind.
  text.reserve(keys.size() * ((kTicketKeyBytes + 2) / 3 * 4 + 1));
  for (const TicketKey& key : keys) {
    KeyBytes raw;
    auto at = std::copy(key.name.begin(), key.name.end(), raw.bytes.begin());
    at = std::copy(key.hmacSecret.begin(), key.hmacSecret.end(), at);
    std::copy(key.aesKey.begin(), key.aesKey.end(), at);
    // 4 characters per 3 bytes, and the terminating NUL EVP_EncodeBlock writes.
    unsigned char line[(kTicketKeyBytes + 2) / 3 * 4 + 1];
    const int length = EVP_EncodeBlock(line, raw.bytes.data(), static_cast<int>(raw.bytes.size()));
    text.append(reinterpret_cast<const char*>(line), static_cast<size_t>(length));
    text += '\n';
    OPENSSL_cleanse(line, sizeof line);
  }
  return text;
}

Result<TicketKeyList> readTicketKeysFile(const std::string& path, TicketKeyLayout layout) {
  auto contents = readSecretFile(path, kMaxKeysFileBytes);
  if (!contents) return fail(contents.error());
  WipeOnExit wipe(*contents);
  return parseTicketKeys(*contents, path, layout);
}

Status installTicketKeys(SSL_CTX* ctx, std::shared_ptr<const TicketKeyList> keys,
                         OSSL_LIB_CTX* library) {
  if (!keys || keys->empty()) return fail("tls: no session ticket keys to install");
  const int index = keysIndex();
  if (index < 0) return fail(takeOpenSslErrors("tls: cannot attach session ticket keys"));
  auto installed = std::make_unique<InstalledKeys>();
  installed->keys = std::move(keys);
  installed->library = library;
  installed->cipher.reset(EVP_CIPHER_fetch(installed->library, "AES-256-CBC", nullptr));
  if (!installed->cipher) return fail(takeOpenSslErrors("tls: cannot fetch AES-256-CBC"));
  auto* previous = static_cast<InstalledKeys*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, installed.get()) != 1) {
    return fail(takeOpenSslErrors("tls: cannot attach session ticket keys"));
  }
  (void)installed.release();  // the context owns it now, and frees it with itself
  delete previous;
  if (SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback) != 1) {
    return fail(takeOpenSslErrors("tls: cannot set the session ticket callback"));
  }
  return {};
}

}  // namespace kelvane
