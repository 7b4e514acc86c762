#pragma once

// Session ticket keys shared by several instances of a TLS listen side, so that a client
// whose ticket one instance issued resumes on any other (or after a restart). The engine
// reads the keys file once at start-up with readTicketKeysFile and calls
// installTicketKeys on every server context of the tunnel before it serves connections.
//
// The file holds 80-byte keys, either raw (one or more, back to back) or as base64 lines
// (one key per line), as the ticket key files of other TLS servers do. Each key is
// 16 bytes of name, then 32 bytes of HMAC-SHA256 secret and 32 bytes of AES-256 key in
// the order of the layout. The first key encrypts new tickets; every key decrypts, so
// that a rotation puts the new key first and keeps the old ones after it.

#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace kelvane {

inline constexpr size_t kTicketKeyBytes = 80;

struct TicketKey {
  std::array<unsigned char, 16> name;
  std::array<unsigned char, 32> hmacSecret;
  std::array<unsigned char, 32> aesKey;
};

// Where the two secrets sit after the name. nginx reads the HMAC secret first, haproxy
// the AES key first: a file shared with one of them must be read in its order.
enum class TicketKeyLayout { kNameHmacAes, kNameAesHmac };

// Wiped whenever the list frees or moves its storage.
using TicketKeyList = std::vector<TicketKey, WipingAllocator<TicketKey>>;

// The keys in a file's contents; `path` names the file in errors, which also give the
// line of a text file. Raw when the contents hold bytes no text holds, else base64 lines
// (blank lines and surrounding blanks ignored). Any other size, bad base64 or no key at
// all is an error.
Result<TicketKeyList> parseTicketKeys(std::string_view contents, const std::string& path,
                                      TicketKeyLayout layout = TicketKeyLayout::kNameHmacAes);

// The keys as base64 lines, one per key in the kNameHmacAes layout: the form the
// starting process hands to the daemon, which parseTicketKeys reads back.
std::string encodeTicketKeys(const TicketKeyList& keys);

// Reads and parses a keys file; the contents are wiped once parsed.
Result<TicketKeyList> readTicketKeysFile(const std::string& path,
                                         TicketKeyLayout layout = TicketKeyLayout::kNameHmacAes);

// Makes `ctx` issue tickets under the first key (HMAC-SHA256, AES-256-CBC) and accept
// tickets under any key: one under a later key is renewed under the first, one under an
// unknown name gets a full handshake. `ctx` holds a reference to the keys until it is
// freed. `library` is the library context `ctx` was made in (null: the default), where
// the cipher and the random IVs come from. Leaves the ticket switch of `ctx` as it is.
// The keys are found through the connection's context: a server-name callback that moves
// a connection to another SSL_CTX must give that one keys as well.
// REQUIRES: no handshake runs on `ctx` during the call.
Status installTicketKeys(SSL_CTX* ctx, std::shared_ptr<const TicketKeyList> keys,
                         OSSL_LIB_CTX* library = nullptr);

}  // namespace kelvane
