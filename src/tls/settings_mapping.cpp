#include "tls/settings_mapping.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdio>

#include "tls/openssl_handles.h"

namespace kelvane {

namespace {

struct CipherName {
  uint16_t id;
  std::string_view name;
};

// The RC4 and 3DES suites (0x0005, 0x000A, 0xC007, 0xC011, 0xC012) are absent: Debian's
// libssl is built without them, so they map to nothing.
constexpr CipherName kCipherNames[] = {
    {0x002F, "AES128-SHA"},
    {0x0035, "AES256-SHA"},
    {0x003C, "AES128-SHA256"},
    {0x009C, "AES128-GCM-SHA256"},
    {0x009D, "AES256-GCM-SHA384"},
    {0xC009, "ECDHE-ECDSA-AES128-SHA"},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA"},
    {0xC013, "ECDHE-RSA-AES128-SHA"},
    {0xC014, "ECDHE-RSA-AES256-SHA"},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256"},
    {0xC027, "ECDHE-RSA-AES128-SHA256"},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256"},
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384"},
    {0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305"},
    {0xCCA9, "ECDHE-ECDSA-CHACHA20-POLY1305"},
};

Error openSslError(const std::string& what) {
  return Error(what + ": " + takeOpenSslErrors("rejected by OpenSSL"));
}

std::string hex16(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// The server's ALPN list lives in the context's ex_data so that it is freed with the
// context and outlives every handshake that the callback serves.
void freeAlpnList(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::string*>(ptr);
}

int alpnListIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeAlpnList);
  return index;
}

int selectAlpnCallback(SSL*, const unsigned char** out, unsigned char* outlen,
                       const unsigned char* in, unsigned int inlen, void* arg) {
  const auto* configured = static_cast<const std::string*>(arg);
  auto chosen = selectAlpn(*configured, std::string_view(reinterpret_cast<const char*>(in), inlen));
  // No overlap is not an error here: the handshake goes on without a protocol.
  if (!chosen) return SSL_TLSEXT_ERR_NOACK;
  // A view into the client's list, which OpenSSL copies before it is released.
  *out = reinterpret_cast<const unsigned char*>(chosen->data());
  *outlen = static_cast<unsigned char>(chosen->size());
  return SSL_TLSEXT_ERR_OK;
}

Status setServerAlpn(SSL_CTX* ctx, std::string wire) {
  int index = alpnListIndex();
  if (index < 0) return fail(openSslError("cannot reserve context data for ALPN"));
  auto* owned = new std::string(std::move(wire));
  auto* previous = static_cast<std::string*>(SSL_CTX_get_ex_data(ctx, index));
  if (SSL_CTX_set_ex_data(ctx, index, owned) != 1) {
    delete owned;
    return fail(openSslError("cannot store the ALPN list"));
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectAlpnCallback, owned);
  delete previous;
  return {};
}

Status setCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  std::string list;
  for (uint16_t id : ids) {
    auto name = openSslCipherName(id);
    if (!name) continue;
    if (!list.empty()) list += ':';
    list += *name;
  }
  if (SSL_CTX_set_cipher_list(ctx, list.c_str()) == 1) return {};
  // With no TLS 1.2 suite left OpenSSL reports "no cipher match" but has installed the
  // TLS 1.3-only list, which is what the settings ask for.
  if (list.empty() && SSL_CTX_get_ciphers(ctx) != nullptr) {
    ERR_clear_error();
    return {};
  }
  return fail(openSslError("cannot set cipher suites \"" + list + "\""));
}

Status setGroups(SSL_CTX* ctx, const std::vector<uint16_t>& groups) {
  std::vector<int> nids;
  for (uint16_t group : groups) {
    auto nid = openSslGroupNid(group);
    // OpenSSL rejects a list that names a group twice; the first place counts.
    if (nid && std::find(nids.begin(), nids.end(), *nid) == nids.end()) nids.push_back(*nid);
  }
  // An empty list would be rejected; keeping the defaults is what "no preference" means.
  if (nids.empty()) return {};
  if (SSL_CTX_set1_groups(ctx, nids.data(), nids.size()) != 1) {
    return fail(openSslError("cannot set curve preferences"));
  }
  return {};
}

}  // namespace

std::optional<std::string_view> openSslCipherName(uint16_t id) {
  for (const auto& entry : kCipherNames) {
    if (entry.id == id) return entry.name;
  }
  return {};
}

std::optional<int> openSslGroupNid(uint16_t group) {
  switch (group) {
    case 23:
      return NID_X9_62_prime256v1;
    case 24:
      return NID_secp384r1;
    case 25:
      return NID_secp521r1;
    case 29:
      return NID_X25519;
    default:
      return {};
  }
}

std::string alpnWireList(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& name : protos) {
    if (name.empty() || name.size() > 255) continue;
    wire += static_cast<char>(name.size());
    wire += name;
  }
  return wire;
}

std::optional<std::string_view> selectAlpn(std::string_view configured, std::string_view offered) {
  // OpenSSL checks the client's list before calling back; this guards other callers.
  for (size_t o = 0; o < offered.size(); o += 1 + static_cast<unsigned char>(offered[o])) {
    size_t length = static_cast<unsigned char>(offered[o]);
    if (length == 0 || offered.size() - o - 1 < length) return {};
  }
  for (size_t c = 0; c < configured.size(); c += 1 + static_cast<unsigned char>(configured[c])) {
    std::string_view want = configured.substr(c + 1, static_cast<unsigned char>(configured[c]));
    for (size_t o = 0; o < offered.size(); o += 1 + static_cast<unsigned char>(offered[o])) {
      std::string_view name = offered.substr(o + 1, static_cast<unsigned char>(offered[o]));
      if (name == want) return name;
    }
  }
  return {};
}

Status applyToContext(const TlsSettings& settings, SSL_CTX* ctx, TlsRole role) {
  // Stale entries of this thread's queue would end up in our error texts.
  ERR_clear_error();
  if (settings.minVersion && SSL_CTX_set_min_proto_version(ctx, *settings.minVersion) != 1) {
    return fail(openSslError("cannot set minimum TLS version " + hex16(*settings.minVersion)));
  }
  if (settings.maxVersion && SSL_CTX_set_max_proto_version(ctx, *settings.maxVersion) != 1) {
    return fail(openSslError("cannot set maximum TLS version " + hex16(*settings.maxVersion)));
  }
  if (settings.cipherSuites) {
    if (Status set = setCipherSuites(ctx, *settings.cipherSuites); !set) return set;
  }
  if (settings.curvePreferences) {
    if (Status set = setGroups(ctx, *settings.curvePreferences); !set) return set;
  }
  if (settings.nextProtos) {
    std::string wire = alpnWireList(*settings.nextProtos);
    if (!wire.empty()) {
      if (role == TlsRole::kServer) {
        if (Status set = setServerAlpn(ctx, std::move(wire)); !set) return set;
      } else if (SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                         static_cast<unsigned int>(wire.size())) != 0) {
        // Unlike nearly every other OpenSSL call, this one returns 0 on success.
        return fail(openSslError("cannot set ALPN protocols"));
      }
    }
  }
  if (settings.sessionTicketsDisabled) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (role == TlsRole::kServer) {
      // SSL_OP_NO_TICKET alone still resumes: TLS 1.3 then issues stateful tickets and
      // TLS 1.2 falls back to the session-ID cache.
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
  }
  // dynamicRecordSizingDisabled needs nothing: OpenSSL never sizes records dynamically.
  return {};
}

}  // namespace kelvane
