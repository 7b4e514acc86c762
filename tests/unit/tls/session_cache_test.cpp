/*
 * Checks a session cache shared by several server contexts, by watching which TLS handshakes
 * resume. Each test passes its contexts to serve before the first handshake, then reads the
 * cache's size and, in most cases, offers earlier sessions again. The fixture's client speaks TLS
 * 1.2 without tickets, since resumption then depends on the server finding the session by its ID.
 */
#include "tls/session_cache.h"

#include <gtest/gtest.h>

#include <vector>

#include "tls/handshake_fixture.h"

namespace kelvane {
namespace {

using namespace testing;

// TLS 1.2 without tickets: sessions resume through the server's session IDs.
SslCtxPtr sessionIdClient() {
  SslCtxPtr client = clientContext();
  SSL_CTX_set_max_proto_version(client.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);
  return client;
}

// A handshake offering `offer`; whether it resumed. `session` receives the
// client's session when asked for. Closed cleanly unless `abrupt`.
bool handshake(SSL_CTX* server, SSL_CTX* client, SSL_SESSION* offer,
               SSL_SESSION** session = nullptr, bool abrupt = false) {
  SslPtr c(SSL_new(client));
  SslPtr s(SSL_new(server));
  if (offer) SSL_set_session(c.get(), offer);
  EXPECT_TRUE(runHandshake(c.get(), s.get()));
  const bool resumed = SSL_session_reused(c.get()) == 1;
  // Takes a reference, so the session survives the connection; the caller frees it.
  if (session) *session = SSL_get1_session(c.get());
  // Without these flags, freeing the connections makes OpenSSL treat the session as bad and remove
  // it from its cache.
  if (!abrupt) {
    for (SSL* ssl : {c.get(), s.get()})
      SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  }
  return resumed;
}

struct SessionCacheTest : ::testing::Test {
  // Declaration order matters: cert needs key, and server needs both.
  EvpPkeyPtr key = makeKey();
  X509Ptr cert = makeCert("localhost", key.get(), false);
  SslCtxPtr server = serverContext(cert.get(), key.get());
  SslCtxPtr client = sessionIdClient();
  void SetUp() override {
    const unsigned char context[] = "test";
    // Resumption requires the session's ID context to equal that of the connection, so another
    // server context sharing the cache must set the same bytes. sizeof counts the terminating
    // zero, which makes 5.
    SSL_CTX_set_session_id_context(server.get(), context, sizeof context);
  }
};

TEST_F(SessionCacheTest, KeepsTheNewestSessionsUpToItsBound) {
  SharedSessionCache cache(2);
  cache.serve(server.get());
  std::vector<SSL_SESSION*> sessions(3);
  for (auto& session : sessions)
    EXPECT_FALSE(handshake(server.get(), client.get(), nullptr, &session));
  EXPECT_EQ(cache.size(), 2u);
  // The oldest of three is gone at a bound of 2. This full handshake stores a session of its own,
  // which pushes out sessions[1], so sessions[2] is still there for the next check.
  EXPECT_FALSE(handshake(server.get(), client.get(), sessions[0]));
  EXPECT_TRUE(handshake(server.get(), client.get(), sessions[2]));
  for (SSL_SESSION* session : sessions) SSL_SESSION_free(session);
}

TEST_F(SessionCacheTest, ServesEveryContextItWasGivenAndForgetsWhatOpenSslDrops) {
  SharedSessionCache cache(100);
  SslCtxPtr other = serverContext(cert.get(), key.get());
  const unsigned char context[] = "test";
  SSL_CTX_set_session_id_context(other.get(), context, sizeof context);
  cache.serve(server.get());
  cache.serve(other.get());
  SSL_SESSION* session = nullptr;
  handshake(server.get(), client.get(), nullptr, &session);
  // Made on one context and resumed on the other, which works only if both look it up in the
  // shared cache.
  EXPECT_TRUE(handshake(other.get(), client.get(), session));
  SSL_SESSION_free(session);

  // A connection that ends without a clean close takes its session out.
  handshake(other.get(), client.get(), nullptr, &session, true);
  // What remains is the first session; resuming it on the other context added no second entry.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(handshake(server.get(), client.get(), session));
  SSL_SESSION_free(session);
}

// Their tickets carry everything; OpenSSL's own cache keeps none of them either.
TEST_F(SessionCacheTest, KeepsNoTls13Sessions) {
  SharedSessionCache cache(10);
  cache.serve(server.get());
  SslCtxPtr tls13 = clientContext();
  SSL_SESSION* session = nullptr;
  for (int i = 0; i < 3; ++i) {
    handshake(server.get(), tls13.get(), nullptr, &session);
    SSL_SESSION_free(session);
  }
  EXPECT_EQ(cache.size(), 0u);
  // A TLS 1.2 session does get stored, which shows that the zero above is not just a cache that
  // holds nothing.
  handshake(server.get(), client.get(), nullptr, &session);
  SSL_SESSION_free(session);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SessionCacheTest, LeavesAContextThatKeepsNoSessionsAlone) {
  SharedSessionCache cache(10);
  // Has to be switched off before serve, which is expected to notice the mode and leave it as it
  // is.
  SSL_CTX_set_session_cache_mode(server.get(), SSL_SESS_CACHE_OFF);
  cache.serve(server.get());
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(server.get()), SSL_SESS_CACHE_OFF);
  SSL_SESSION* session = nullptr;
  handshake(server.get(), client.get(), nullptr, &session);
  EXPECT_EQ(cache.size(), 0u);
  // With nothing stored, offering the session leads to a full handshake.
  EXPECT_FALSE(handshake(server.get(), client.get(), session));
  SSL_SESSION_free(session);
}

}  // namespace
}  // namespace kelvane
