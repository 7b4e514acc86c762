/*
 * Checks how session ticket keys are parsed, encoded, read from a file and installed in a TLS
 * server context. The parsing tests build keys with predictable bytes, pass them in raw or as
 * base64 lines, and compare the split fields or the exact error text. The handshake tests write
 * such keys to a scratch file, load them into several server contexts, and carry a client session
 * from one context to another. Whether that session resumes shows which key sealed its ticket, so
 * the order of handshakes within a test matters.
 */
#include "tls/ticket_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tls/handshake_fixture.h"

namespace kelvane {
namespace {

using namespace testing;

// 80 key bytes counting up from `seed`; every seed used here gives bytes that no text holds.
std::string rawKey(unsigned seed) {
  // The mask lets a high seed wrap: rawKey(200) runs from 200 to 255 and then from 0 to 23.
  std::string key(kTicketKeyBytes, '\0');
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>((seed + i) & 0xff);
  return key;
}

// Base64 by OpenSSL's encoder, so that the decoder is checked against another one.
std::string base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 80 bytes that is 4 * 27 + 1 = 109, and the resize below cuts it to 108 so that
  // the NUL does not end up in the test input.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

// Writes the contents to a new file and returns its path. mkstemp replaces the X characters in
// place, so the string returned holds the real name. The file stays on disk until the caller
// unlinks it.
std::string scratchFile(const std::string& contents) {
  std::string path = ::testing::TempDir() + "kelvane-ticket-keys-XXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  return path;
}

// Joins the fields in the order name, HMAC secret, AES key. The result equals the raw input only
// for keys parsed in the default layout.
std::string keyText(const TicketKey& key) {
  std::string text(key.name.begin(), key.name.end());
  text.append(key.hmacSecret.begin(), key.hmacSecret.end());
  text.append(key.aesKey.begin(), key.aesKey.end());
  return text;
}

// The raw cases contain line-break bytes themselves (rawKey(0) holds 10 and 13), so raw input must
// not be split into lines. The base64 cases cover CRLF, blank lines, surrounding blanks and a last
// line without a newline.
TEST(ParseTicketKeys, ReadsRawKeysAndBase64LinesInTheirOrder) {
  const std::string k1 = rawKey(0);
  const std::string k2 = rawKey(100);
  const std::string k3 = rawKey(200);
  const struct {
    std::string contents;
    std::vector<std::string> keys;
  } cases[] = {
      {k1, {k1}},
      {k1 + k2 + k3, {k1, k2, k3}},
      {base64(k1) + "\n", {k1}},
      {base64(k1), {k1}},
      {base64(k2) + "\r\n" + base64(k1) + "\r\n", {k2, k1}},
      {"\n  " + base64(k1) + "\t\n\n" + base64(k3) + " \n\n", {k1, k3}},
  };
  for (const auto& c : cases) {
    auto keys = parseTicketKeys(c.contents, "keys");
    ASSERT_TRUE(keys) << keys.error().text();
    ASSERT_EQ(keys->size(), c.keys.size());
    for (size_t i = 0; i < c.keys.size(); ++i) EXPECT_EQ(keyText((*keys)[i]), c.keys[i]) << i;
  }
}

// With seed 1 each byte's value is its one-based position, so the numbers below read as offsets: 1
// to 16 is the name, 17 to 48 the HMAC secret and 49 to 80 the AES key.
TEST(ParseTicketKeys, SplitsAKeyIntoNameHmacSecretAndAesKey) {
  auto keys = parseTicketKeys(rawKey(1), "keys");
  ASSERT_TRUE(keys);
  const TicketKey& key = keys->front();
  EXPECT_EQ(key.name.front(), 1);
  EXPECT_EQ(key.name.back(), 16);
  EXPECT_EQ(key.hmacSecret.front(), 17);
  EXPECT_EQ(key.hmacSecret.back(), 48);
  EXPECT_EQ(key.aesKey.front(), 49);
  EXPECT_EQ(key.aesKey.back(), 80);
}

// The same bytes as in the test above, but 17 to 48 must now land in the AES key and 49 to 80 in
// the HMAC secret.
TEST(ParseTicketKeys, ReadsTheAesKeyFirstInTheOtherLayout) {
  auto keys = parseTicketKeys(base64(rawKey(1)), "keys", TicketKeyLayout::kNameAesHmac);
  ASSERT_TRUE(keys);
  const TicketKey& key = keys->front();
  EXPECT_EQ(key.name.back(), 16);
  EXPECT_EQ(key.aesKey.front(), 17);
  EXPECT_EQ(key.aesKey.back(), 48);
  EXPECT_EQ(key.hmacSecret.front(), 49);
  EXPECT_EQ(key.hmacSecret.back(), 80);
}

// The text is read back without naming a layout, so the encoder has to write the default field
// order even for keys that were parsed AES key first.
TEST(EncodeTicketKeys, HandsOverKeysOfEitherLayoutAsLinesThatReadBackTheSame) {
  for (TicketKeyLayout layout : {TicketKeyLayout::kNameHmacAes, TicketKeyLayout::kNameAesHmac}) {
    auto keys = parseTicketKeys(rawKey(1) + rawKey(90) + rawKey(200), "k", layout);
    ASSERT_TRUE(keys);
    const std::string text = encodeTicketKeys(*keys);
    // Three keys give three newlines, so the last line is terminated too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    auto back = parseTicketKeys(text, "handed over");
    ASSERT_TRUE(back) << back.error().text();
    ASSERT_EQ(back->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ((*back)[i].name, (*keys)[i].name);
      EXPECT_EQ((*back)[i].hmacSecret, (*keys)[i].hmacSecret);
      EXPECT_EQ((*back)[i].aesKey, (*keys)[i].aesKey);
    }
  }
}

TEST(ParseTicketKeys, NamesTheFileAndTheLineOfWhatItRefuses) {
  // 80 bytes are 26 groups of three and two bytes over, so this text is 108 characters long and
  // ends in a single "=". The character before it carries four data bits and two bits that must be
  // zero; 'B' encodes 000001 and sets one of those.
  const std::string good = base64(rawKey(0));
  std::string strayBits = good;
  strayBits[strayBits.size() - 2] = 'B';  // the last character before "=" keeps a 1 bit
  std::string strayPad = good;
  // Index 10 is reported as character 11, since the messages count from one.
  strayPad[10] = '=';
  const struct {
    std::string contents;
    std::string error;
  } cases[] = {
      {"", "k.key: holds no session ticket keys"},
      {"\n \r\n", "k.key: holds no session ticket keys"},
      {rawKey(0).substr(0, 79),
       "k.key: 79 bytes is not a whole number of 80-byte session ticket keys"},
      {rawKey(0) + "x", "k.key: 81 bytes is not a whole number of 80-byte session ticket keys"},
      {rawKey(0) + rawKey(100).substr(0, 48),
       "k.key: 128 bytes is not a whole number of 80-byte session ticket keys"},
      {base64(rawKey(0).substr(0, 48)) + "\n", "k.key: line 1: decodes to 48 bytes, not 80"},
      {good + "\n" + base64(rawKey(0) + "x") + "\n", "k.key: line 2: decodes to 81 bytes, not 80"},
      {good + "\n\n" + good.substr(1) + "\n",
       "k.key: line 3: not base64 (its length is not a multiple of 4)"},
      {"!" + good.substr(1), "k.key: line 1: not base64 (character 1)"},
      {good.substr(0, 50) + " " + good.substr(51), "k.key: line 1: not base64 (character 51)"},
      {strayPad, "k.key: line 1: not base64 (character 11)"},
      {strayBits, "k.key: line 1: not base64 (bits after the last byte)"},
  };
  for (const auto& c : cases) {
    auto keys = parseTicketKeys(c.contents, "k.key");
    ASSERT_FALSE(keys) << c.error;
    EXPECT_EQ(keys.error().text(), c.error);
  }
}

TEST(ReadTicketKeysFile, ReadsAFileAndKeepsTheCauseOfAMissingOne) {
  const std::string path = scratchFile(base64(rawKey(0)) + "\n" + base64(rawKey(100)) + "\n");
  auto keys = readTicketKeysFile(path);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_EQ(keys->size(), 2u);
  // Removing the file and reading the same path again gives the missing-file case, whose error
  // must still be recognisable as not found and must name the path.
  unlink(path.c_str());
  keys = readTicketKeysFile(path);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().isNotFound());
  EXPECT_NE(keys.error().text().find(path), std::string::npos);
}

// Servers stand for separate instances: each reads the keys file itself, and keeps no
// session cache, so that only a ticket can resume a session.
struct TicketKeysHandshake : ::testing::TestWithParam<int> {
  // Declared before the certificate because its initializer uses this key; members are initialized
  // in declaration order.
  EvpPkeyPtr key = makeKey();
  X509Ptr cert = makeCert("localhost", key.get(), false);

  // Builds one server instance. An empty string installs no keys, which leaves the context with
  // the ticket keys OpenSSL generates for itself.
  SslCtxPtr server(const std::string& keysFileContents) {
    SslCtxPtr ctx = serverContext(cert.get(), key.get());
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    const unsigned char context[] = "tunnel";
    // OpenSSL resumes a session only where this context matches the one stored in it. All
    // instances set the same value, so a refused resumption comes down to the ticket keys.
    SSL_CTX_set_session_id_context(ctx.get(), context, sizeof context);
    if (keysFileContents.empty()) return ctx;
    const std::string path = scratchFile(keysFileContents);
    auto keys = readTicketKeysFile(path);
    unlink(path.c_str());
    EXPECT_TRUE(keys) << keys.error().text();
    if (!keys) return ctx;
    Status installed =
        installTicketKeys(ctx.get(), std::make_shared<const TicketKeyList>(std::move(*keys)));
    EXPECT_TRUE(installed) << installed.error().text();
    return ctx;
  }

  // Pins both ends of the version range to the test parameter, so that a handshake cannot settle
  // on the other version.
  SslCtxPtr client() {
    SslCtxPtr ctx = clientContext();
    SSL_CTX_set_min_proto_version(ctx.get(), GetParam());
    SSL_CTX_set_max_proto_version(ctx.get(), GetParam());
    return ctx;
  }

  // A handshake offering `offer` (may be null); whether it resumed. `session` receives the
  // client's session, with the tickets the server sent.
  bool handshake(SSL_CTX* serverCtx, SSL_SESSION* offer, SSL_SESSION** session) {
    SslCtxPtr clientCtx = client();
    SslPtr c(SSL_new(clientCtx.get()));
    SslPtr s(SSL_new(serverCtx));
    if (offer) SSL_set_session(c.get(), offer);
    EXPECT_TRUE(runHandshake(c.get(), s.get()));
    // In TLS 1.3 the tickets arrive after the handshake, so they must be read before the session
    // is taken below, or it would hold none.
    readPendingRecords(c.get());
    const bool resumed = SSL_session_reused(c.get()) == 1;
    *session = SSL_get1_session(c.get());
    // OpenSSL marks a session as not resumable when its connection is freed without a shutdown.
    // Setting both flags keeps the session usable for the next handshake without exchanging
    // close_notify.
    for (SSL* ssl : {c.get(), s.get()})
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    return resumed;
  }

  // For callers that only need the answer: frees the session this handshake produced and leaves
  // the offered one to the caller.
  bool resumes(SSL_CTX* serverCtx, SSL_SESSION* offer) {
    SSL_SESSION* session = nullptr;
    const bool resumed = handshake(serverCtx, offer, &session);
    SSL_SESSION_free(session);
    return resumed;
  }
};

// Copies the ticket bytes, so the result stays valid after the session is freed; it is empty when
// the session has no ticket.
std::string ticketOf(const SSL_SESSION* session) {
  const unsigned char* ticket = nullptr;
  size_t length = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &length);
  return std::string(reinterpret_cast<const char*>(ticket), length);
}

TEST_P(TicketKeysHandshake, InstancesWithTheSameKeysResumeEachOthersSessions) {
  const std::string file = base64(rawKey(0)) + "\n" + base64(rawKey(100)) + "\n";
  SslCtxPtr first = server(file);
  SslCtxPtr second = server(file);
  SslCtxPtr other = server(rawKey(200));
  SslCtxPtr ownKeys = server("");
  SSL_SESSION* session = nullptr;
  EXPECT_FALSE(handshake(first.get(), nullptr, &session));
  // Without a ticket the refusals below would pass for the wrong reason.
  ASSERT_FALSE(ticketOf(session).empty());
  EXPECT_TRUE(resumes(second.get(), session));
  EXPECT_TRUE(resumes(first.get(), session));
  // An unknown key name is a full handshake, not a failure (the fixture checks that).
  EXPECT_FALSE(resumes(other.get(), session));
  EXPECT_FALSE(resumes(ownKeys.get(), session));
  SSL_SESSION_free(session);
}

TEST_P(TicketKeysHandshake, ARotationResumesOldTicketsAndRenewsThemUnderTheNewKey) {
  const std::string oldKey = rawKey(0);
  const std::string newKey = rawKey(100);
  SslCtxPtr before = server(oldKey);
  // The first key seals new tickets and the later ones still open old tickets, so the new key goes
  // in front.
  SslCtxPtr rotated = server(newKey + oldKey);
  SslCtxPtr newOnly = server(newKey);

  SSL_SESSION* oldTicket = nullptr;
  handshake(before.get(), nullptr, &oldTicket);
  SSL_SESSION* renewed = nullptr;
  EXPECT_TRUE(handshake(rotated.get(), oldTicket, &renewed));
  EXPECT_NE(ticketOf(renewed), ticketOf(oldTicket));
  // Different ticket bytes alone would not show which key was used. The renewed ticket opens where
  // only the new key is known and fails where only the old one is, which settles it.
  EXPECT_TRUE(resumes(newOnly.get(), renewed));
  EXPECT_FALSE(resumes(newOnly.get(), oldTicket));
  EXPECT_FALSE(resumes(before.get(), renewed));
  SSL_SESSION_free(oldTicket);
  SSL_SESSION_free(renewed);
}

// TLS 1.2 resends a ticket only when asked to renew it: one under the first key stays.
TEST(TicketKeysRenewal, KeepsATicketUnderTheFirstKeyInTls12) {
  EvpPkeyPtr key = makeKey();
  X509Ptr cert = makeCert("localhost", key.get(), false);
  SslCtxPtr server = serverContext(cert.get(), key.get());
  SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
  auto keys = parseTicketKeys(rawKey(0) + rawKey(100), "keys");
  ASSERT_TRUE(keys);
  ASSERT_TRUE(installTicketKeys(server.get(), std::make_shared<const TicketKeyList>(*keys)));
  SslCtxPtr client = clientContext();
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);

  SSL_SESSION* sessions[2] = {};
  // The first round is a full handshake and the second offers its session, so the expected reuse
  // flag equals the loop index.
  for (int i = 0; i < 2; ++i) {
    SslPtr c(SSL_new(client.get()));
    SslPtr s(SSL_new(server.get()));
    if (i == 1) SSL_set_session(c.get(), sessions[0]);
    ASSERT_TRUE(runHandshake(c.get(), s.get()));
    EXPECT_EQ(SSL_session_reused(c.get()), i);
    sessions[i] = SSL_get1_session(c.get());
    for (SSL* ssl : {c.get(), s.get()})
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  // Equal bytes mean that the server sent no replacement and the client kept the ticket it had.
  EXPECT_EQ(ticketOf(sessions[1]), ticketOf(sessions[0]));
  for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
}

// Both an empty list and a null pointer are refused, since either leaves no first key to seal
// tickets with.
TEST(InstallTicketKeys, RefusesAnEmptyList) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_FALSE(installTicketKeys(ctx.get(), std::make_shared<const TicketKeyList>()));
  EXPECT_FALSE(installTicketKeys(ctx.get(), nullptr));
}

// Runs every TicketKeysHandshake test once per protocol version, because the two deliver and renew
// tickets differently.
INSTANTIATE_TEST_SUITE_P(Versions, TicketKeysHandshake,
                         ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION), [](const auto& info) {
                           return info.param == TLS1_2_VERSION ? "Tls12" : "Tls13";
                         });

}  // namespace
}  // namespace kelvane
