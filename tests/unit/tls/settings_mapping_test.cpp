#include "tls/settings_mapping.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <algorithm>

#include "tls/custom_settings.h"
#include "tls/handshake_fixture.h"

namespace kelvane {
namespace {

using testing::clientContext;
using testing::makeCert;
using testing::makeKey;
using testing::readPendingRecords;
using testing::runHandshake;
using testing::serverContext;

// For tables whose expected results are the same in both roles.
constexpr TlsRole kRoles[] = {TlsRole::kServer, TlsRole::kClient};

// A bare context without certificate or key: enough for reading settings back. The tests that
// shake hands use serverContext and clientContext instead.
SslCtxPtr contextFor(TlsRole role) {
  return SslCtxPtr(
      SSL_CTX_new(role == TlsRole::kServer ? TLS_server_method() : TLS_client_method()));
}

// The suites an SSL made from `ctx` would offer, split into TLS 1.2-and-below and TLS 1.3.
struct Offered {
  // Both lists keep OpenSSL's order, so comparing them also checks preference.
  std::vector<uint16_t> legacy;
  std::vector<uint16_t> tls13;
};

// SSL_get_ciphers returns one list for all versions, and the SSL owns it. The identifiers are
// therefore copied out while `ssl` is alive, and the stack is not freed here.
Offered offeredSuites(SSL_CTX* ctx) {
  Offered offered;
  SslPtr ssl(SSL_new(ctx));
  STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(ssl.get());
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    // The high byte tells the two kinds apart: 0x1301 >> 8 is 0x13 and goes to tls13, while 0xC030
    // >> 8 is 0xC0 and goes to legacy.
    auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    ((id >> 8) == 0x13 ? offered.tls13 : offered.legacy).push_back(id);
  }
  return offered;
}

TEST(ApplyToContext, SetsVersionBounds) {
  struct Case {
    std::optional<uint16_t> min, max;
    int expectedMin, expectedMax;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, 0},
      {0x0303, 0x0304, 0x0303, 0x0304},
      {0x0301, 0x0302, 0x0301, 0x0302},
      {std::nullopt, 0x0303, 0, 0x0303},
      // OpenSSL keeps an SSL 3.0 bound although this build cannot speak SSL 3.0.
      {0x0300, std::nullopt, 0x0300, 0},
  };
  for (TlsRole role : kRoles) {
    for (const auto& c : cases) {
      auto ctx = contextFor(role);
      TlsSettings settings;
      settings.minVersion = c.min;
      settings.maxVersion = c.max;
      ASSERT_TRUE(applyToContext(settings, ctx.get(), role).has_value());
      EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), c.expectedMin);
      EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), c.expectedMax);
    }
  }
}

TEST(ApplyToContext, ReportsARejectedVersion) {
  auto ctx = contextFor(TlsRole::kServer);
  TlsSettings settings;
  settings.minVersion = 0x0305;
  auto error = applyToContext(settings, ctx.get(), TlsRole::kServer);
  ASSERT_FALSE(error.has_value());
  EXPECT_TRUE(error.error().text().starts_with("cannot set minimum TLS version 0x0305: "))
      << error.error().text();
}

TEST(ApplyToContext, EachNamedSuiteReachesOpenSslUnderItsIdentifier) {
  const std::vector<uint16_t> absentFromLibssl = {0x0005, 0x000A, 0xC007, 0xC011, 0xC012};
  auto defaults = offeredSuites(contextFor(TlsRole::kClient).get());
  ASSERT_FALSE(defaults.tls13.empty());
  for (const auto& entry : cipherSuiteNames) {
    auto ctx = contextFor(TlsRole::kClient);
    TlsSettings settings;
    settings.cipherSuites = std::vector<uint16_t>{entry.id};
    ASSERT_TRUE(applyToContext(settings, ctx.get(), TlsRole::kClient).has_value()) << entry.name;
    auto offered = offeredSuites(ctx.get());
    bool absent = std::ranges::find(absentFromLibssl, entry.id) != absentFromLibssl.end();
    EXPECT_EQ(offered.legacy, absent ? std::vector<uint16_t>{} : std::vector<uint16_t>{entry.id})
        << entry.name;
    EXPECT_EQ(offered.tls13, defaults.tls13) << entry.name;
  }
}

TEST(ApplyToContext, KeepsSuiteOrderAndLeavesOutUnavailableOnes) {
  struct Case {
    std::vector<uint16_t> configured;
    std::vector<uint16_t> offered;
  } cases[] = {
      {{0xC030, 0x002F, 0xCCA8}, {0xC030, 0x002F, 0xCCA8}},
      {{0x002F, 0xC030, 0x002F}, {0x002F, 0xC030}},
      {{0x0005, 0xC02B, 0x000A}, {0xC02B}},
      // Nothing usable is left: TLS 1.2 and below get no suite, which is not an error.
      {{0x0005, 0xC011}, {}},
      {{}, {}},
  };
  for (TlsRole role : kRoles) {
    for (const auto& c : cases) {
      auto ctx = contextFor(role);
      TlsSettings settings;
      settings.cipherSuites = c.configured;
      ASSERT_TRUE(applyToContext(settings, ctx.get(), role).has_value());
      EXPECT_EQ(offeredSuites(ctx.get()).legacy, c.offered);
      EXPECT_EQ(ERR_peek_error(), 0u);
    }
  }
}

std::vector<int> nidsOf(std::initializer_list<int> nids) { return nids; }

TEST(ApplyToContext, ClientOffersItsCurvesInOrderWithoutRepeats) {
  struct Case {
    std::vector<uint16_t> configured;
    std::vector<int> sent;
  } cases[] = {
      {{29, 23, 29, 25}, nidsOf({NID_X25519, NID_X9_62_prime256v1, NID_secp521r1})},
      {{24}, nidsOf({NID_secp384r1})},
      {{25, 24, 23, 24, 25}, nidsOf({NID_secp521r1, NID_secp384r1, NID_X9_62_prime256v1})},
  };
  auto key = makeKey();
  auto cert = makeCert("localhost", key.get(), false);
  for (const auto& c : cases) {
    auto server = serverContext(cert.get(), key.get());
    auto client = clientContext();
    TlsSettings settings;
    settings.curvePreferences = c.configured;
    ASSERT_TRUE(applyToContext(settings, client.get(), TlsRole::kClient).has_value());
    SslPtr clientSsl(SSL_new(client.get()));
    SslPtr serverSsl(SSL_new(server.get()));
    ASSERT_TRUE(runHandshake(clientSsl.get(), serverSsl.get()));
    int count = SSL_get1_groups(serverSsl.get(), nullptr);
    std::vector<int> sent(static_cast<size_t>(std::max(count, 0)));
    SSL_get1_groups(serverSsl.get(), sent.data());
    EXPECT_EQ(sent, c.sent);
  }
}

TEST(ApplyToContext, ServerCurveDecidesTheGroup) {
  struct Case {
    uint16_t group;
    int nid;
  } cases[] = {
      {23, NID_X9_62_prime256v1}, {24, NID_secp384r1}, {25, NID_secp521r1}, {29, NID_X25519}};
  auto key = makeKey();
  auto cert = makeCert("localhost", key.get(), false);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const auto& c : cases) {
      auto server = serverContext(cert.get(), key.get());
      auto client = clientContext();
      TlsSettings settings;
      settings.curvePreferences = std::vector<uint16_t>{c.group};
      settings.maxVersion = static_cast<uint16_t>(version);
      ASSERT_TRUE(applyToContext(settings, server.get(), TlsRole::kServer).has_value());
      SslPtr clientSsl(SSL_new(client.get()));
      SslPtr serverSsl(SSL_new(server.get()));
      ASSERT_TRUE(runHandshake(clientSsl.get(), serverSsl.get())) << c.group;
      EXPECT_EQ(SSL_version(serverSsl.get()), version);
      EXPECT_EQ(SSL_get_negotiated_group(serverSsl.get()), c.nid) << c.group << " " << version;
    }
  }
}

TEST(ApplyToContext, UnknownCurvesAloneKeepTheDefaults) {
  auto ctx = contextFor(TlsRole::kClient);
  TlsSettings settings;
  settings.curvePreferences = std::vector<uint16_t>{99, 1000};
  EXPECT_TRUE(applyToContext(settings, ctx.get(), TlsRole::kClient).has_value());
}

TEST(ApplyToContext, SwitchesSetOptionsPerRole) {
  struct Case {
    TlsRole role;
    bool ticketsOff;
    bool sizingOff;
    bool noTicket;
    bool serverStateless;  // num_tickets and cache mode cleared
  } cases[] = {
      {TlsRole::kServer, true, false, true, true},    {TlsRole::kClient, true, false, true, false},
      {TlsRole::kServer, false, true, false, false},  {TlsRole::kClient, false, true, false, false},
      {TlsRole::kServer, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto defaults = contextFor(c.role);
    auto ctx = contextFor(c.role);
    TlsSettings settings;
    settings.sessionTicketsDisabled = c.ticketsOff;
    settings.dynamicRecordSizingDisabled = c.sizingOff;
    ASSERT_TRUE(applyToContext(settings, ctx.get(), c.role).has_value());
    uint64_t expectedOptions =
        SSL_CTX_get_options(defaults.get()) | (c.noTicket ? SSL_OP_NO_TICKET : 0);
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()), expectedOptions);
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx.get()),
              c.serverStateless ? 0u : SSL_CTX_get_num_tickets(defaults.get()));
    EXPECT_EQ(
        SSL_CTX_get_session_cache_mode(ctx.get()),
        c.serverStateless ? SSL_SESS_CACHE_OFF : SSL_CTX_get_session_cache_mode(defaults.get()));
  }
}

TEST(ApplyToContext, ServerWithTicketsOffNeverResumes) {
  auto key = makeKey();
  auto cert = makeCert("localhost", key.get(), false);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (bool ticketsOff : {false, true}) {
      auto server = serverContext(cert.get(), key.get());
      auto client = clientContext();
      TlsSettings settings;
      settings.sessionTicketsDisabled = ticketsOff;
      ASSERT_TRUE(applyToContext(settings, server.get(), TlsRole::kServer).has_value());
      SSL_CTX_set_max_proto_version(client.get(), version);

      SslPtr first(SSL_new(client.get()));
      SslPtr firstServer(SSL_new(server.get()));
      ASSERT_TRUE(runHandshake(first.get(), firstServer.get()));
      readPendingRecords(first.get());
      SSL_SESSION* session = SSL_get1_session(first.get());
      ASSERT_NE(session, nullptr);

      SslPtr second(SSL_new(client.get()));
      SslPtr secondServer(SSL_new(server.get()));
      SSL_set_session(second.get(), session);
      SSL_SESSION_free(session);
      ASSERT_TRUE(runHandshake(second.get(), secondServer.get()));
      EXPECT_EQ(SSL_session_reused(second.get()) == 1, !ticketsOff)
          << "version " << version << " ticketsOff " << ticketsOff;
    }
  }
}

// Without a negotiated protocol the length stays 0 and the result is "". That is unambiguous,
// since ALPN does not allow empty names. The bytes belong to the SSL, so they are copied.
std::string negotiatedProtocol(SSL* ssl) {
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &data, &length);
  return std::string(reinterpret_cast<const char*>(data), length);
}

TEST(ApplyToContext, ServerTakesItsFirstProtocolThatTheClientOffers) {
  using Names = std::optional<std::vector<std::string>>;
  const std::string name255(255, 'a');
  const std::string name256(256, 'b');
  struct Case {
    Names server;
    Names client;
    std::string selected;
  } cases[] = {
      {Names({"h2", "http/1.1"}), Names({"http/1.1", "h2"}), "h2"},
      {Names({"h2", "http/1.1"}), Names({"x", "http/1.1"}), "http/1.1"},
      // No overlap: the server answers nothing and the handshake goes on.
      {Names({"h2"}), Names({"http/1.1"}), ""},
      {Names({"H2"}), Names({"h2"}), ""},
      {Names({"", "h2"}), Names({"h2"}), "h2"},
      {Names({name256, "h2"}), Names({"h2"}), "h2"},
      {Names({name255}), Names({"x", name255}), name255},
      {Names({"h2"}), Names({"", name256, "h2"}), "h2"},
      {Names({"h2"}), Names({""}), ""},
      {Names({""}), Names({"h2"}), ""},
      {std::nullopt, Names({"h2"}), ""},
      {Names({"h2"}), std::nullopt, ""},
  };
  auto key = makeKey();
  auto cert = makeCert("localhost", key.get(), false);
  for (const auto& c : cases) {
    auto server = serverContext(cert.get(), key.get());
    auto client = clientContext();
    TlsSettings serverSettings;
    serverSettings.nextProtos = c.server;
    TlsSettings clientSettings;
    clientSettings.nextProtos = c.client;
    ASSERT_TRUE(applyToContext(serverSettings, server.get(), TlsRole::kServer).has_value());
    ASSERT_TRUE(applyToContext(clientSettings, client.get(), TlsRole::kClient).has_value());
    SslPtr clientSsl(SSL_new(client.get()));
    SslPtr serverSsl(SSL_new(server.get()));
    ASSERT_TRUE(runHandshake(clientSsl.get(), serverSsl.get())) << c.selected;
    EXPECT_EQ(negotiatedProtocol(clientSsl.get()), c.selected);
    EXPECT_EQ(negotiatedProtocol(serverSsl.get()), c.selected);
  }
}

TEST(ApplyToContext, ReapplyingReplacesTheServerProtocols) {
  auto key = makeKey();
  auto cert = makeCert("localhost", key.get(), false);
  auto server = serverContext(cert.get(), key.get());
  auto client = clientContext();
  TlsSettings first;
  first.nextProtos = std::vector<std::string>{"a"};
  TlsSettings second;
  second.nextProtos = std::vector<std::string>{"b"};
  TlsSettings offer;
  offer.nextProtos = std::vector<std::string>{"a", "b"};
  ASSERT_TRUE(applyToContext(first, server.get(), TlsRole::kServer).has_value());
  ASSERT_TRUE(applyToContext(second, server.get(), TlsRole::kServer).has_value());
  ASSERT_TRUE(applyToContext(offer, client.get(), TlsRole::kClient).has_value());
  SslPtr clientSsl(SSL_new(client.get()));
  SslPtr serverSsl(SSL_new(server.get()));
  ASSERT_TRUE(runHandshake(clientSsl.get(), serverSsl.get()));
  EXPECT_EQ(negotiatedProtocol(clientSsl.get()), "b");
}

// Both lists are in wire form, a length byte before each name. An offer is checked to its end
// before any match counts: in the second row h2 matches, but the next entry claims 5 bytes and has
// 2, so the whole offer is refused. A zero-length name is refused likewise.
TEST(SelectAlpn, RefusesMalformedOffers) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view configured;
    // The sv suffix keeps a trailing \x00 as part of the view, and "\x05" stands apart from "ab"
    // because a and b would otherwise be read as further hex digits.
    std::string_view offered;
    std::optional<std::string_view> selected;
  } cases[] = {
      {"\x02h2\x08http/1.1"sv, "\x08http/1.1\x02h2"sv, "h2"sv},
      {"\x02h2"sv,
       "\x02h2\x05"
       "ab"sv,
       std::nullopt},
      {"\x02h2"sv, "\x02h2\x00"sv, std::nullopt},
      {"\x02h2"sv, ""sv, std::nullopt},
      {""sv, "\x02h2"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    auto selected = selectAlpn(c.configured, c.offered);
    // This compares bytes only, and the configured list holds the same name, so the pointer checks
    // below are what tell the two sources apart.
    EXPECT_EQ(selected, c.selected);
    if (selected) {
      // The answer must point into the client's list, which OpenSSL copies.
      EXPECT_GE(selected->data(), c.offered.data());
      EXPECT_LE(selected->data() + selected->size(), c.offered.data() + c.offered.size());
    }
  }
}

}  // namespace
}  // namespace kelvane
