#include "tls/client_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>
#include <utility>

#include "cli/options.h"
#include "tls/handshake_fixture.h"
#include "tls/test_certs.h"

namespace kelvane {
namespace {

constexpr const char* kEmptyItemWarning = "Falied to load CA certificate file: empty.pem.";

// Status lines without colours while it lives, so that their text can be found.
struct MonoLines {
  bool was = std::exchange(optMono, true);
  ~MonoLines() { optMono = was; }
};

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct Issuer {
  EvpPkeyPtr key = makeTestEcKey();
  X509Ptr cert;
  explicit Issuer(const std::string& name) {
    TestCertOptions options;
    options.commonName = name;
    options.isCa = true;
    cert = makeTestCertificate(key.get(), options);
  }
};

// A backend presenting a certificate for backend.test issued by `issuer`.
struct Backend {
  EvpPkeyPtr key = makeTestEcKey();
  X509Ptr cert;
  SslCtxPtr ctx;
  explicit Backend(const Issuer& issuer) {
    TestCertOptions options;
    options.commonName = "backend.test";
    options.dnsNames = {"backend.test"};
    cert = makeTestCertificate(key.get(), options, issuer.cert.get(), issuer.key.get());
    ctx = testing::serverContext(cert.get(), key.get());
  }
};

// A connect side verifying backend.test against an item without a
// certificate and the listed CA.
TCPConnect connectRecord(const Issuer& listed) {
  TCPConnect connect;
  connect.Addr = "127.0.0.1";
  connect.ServerName = "backend.test";
  connect.ConnectTLS = true;
  connect.CACerts = std::vector<std::string>{"empty.pem", "listed.pem"};
  connect.CADatas = std::vector<CertItem>{{"empty.pem", "no certificate here\n"},
                                          {"listed.pem", certificatePem(listed.cert.get())}};
  return connect;
}

// The handshake of one backend connection built from `tls`.
bool handshakeWith(const ClientTls& tls, const Backend& backend) {
  auto client = tls.newSession();
  EXPECT_TRUE(client) << client.error().text();
  if (!client) return false;
  SslPtr server(SSL_new(backend.ctx.get()));
  return testing::runHandshake(client->get(), server.get());
}

TEST(ClientTlsTest, ConnectionsShareTheParsedRootsAndEachWarnsAsBefore) {
  Issuer listed("listed CA");
  const TCPConnect connect = connectRecord(listed);
  MonoLines mono;
  ::testing::internal::CaptureStderr();
  auto roots = buildBackendRoots(connect);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ::testing::internal::CaptureStderr();
  auto first = buildClientTls(connect, "tunnel", *roots);
  auto second = buildClientTls(connect, "tunnel", *roots);
  const std::string warned = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(count(warned, kEmptyItemWarning), 2u) << warned;

  auto a = (*first)->newSession();
  auto b = (*second)->newSession();
  ASSERT_TRUE(a && b);
  X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(a->get()));
  EXPECT_EQ(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(b->get())), store);
  EXPECT_NE(store, nullptr);
}

// Certificates cache what verification works out of them, unlocked: no two
// loops may share one, while the connections of one loop do.
TEST(ClientTlsTest, EachLoopHasRootsOfItsOwn) {
  Issuer listed("listed CA");
  const TCPConnect connect = connectRecord(listed);
  MonoLines mono;
  auto roots = buildBackendRoots(connect, 3);
  const Backend backend(listed);
  std::vector<X509_STORE*> stores;
  ::testing::internal::CaptureStderr();
  for (size_t loop : {0u, 1u, 2u, 1u}) {
    auto tls = buildClientTls(connect, "tunnel", *roots, loop);
    ASSERT_TRUE(tls) << tls.error().text();
    auto session = (*tls)->newSession();
    ASSERT_TRUE(session);
    stores.push_back(SSL_CTX_get_cert_store(SSL_get_SSL_CTX(session->get())));
    EXPECT_TRUE(handshakeWith(**tls, backend)) << "loop " << loop;
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(stores[0], stores[1]);
  EXPECT_NE(stores[1], stores[2]);
  EXPECT_NE(stores[0], stores[2]);
  EXPECT_EQ(stores[1], stores[3]);
}

// A context costs more to make than a handshake: each loop makes one and its
// connections share it, while every connection still gives every warning.
TEST(ClientTlsTest, EachLoopMakesOneContextAndEveryConnectionWarns) {
  Issuer listed("listed CA");
  TCPConnect connect = connectRecord(listed);
  connect.Certs = std::vector<CertKeyPair>{
      {"broken.pem", "broken.key", "not a certificate\n", "not a key\n", ""}};
  MonoLines mono;
  auto roots = buildBackendRoots(connect, 2);
  const Backend backend(listed);
  // Every session is kept, so that no context's address can be reused.
  std::vector<SslPtr> sessions;
  std::vector<SSL_CTX*> contexts;
  std::vector<std::string> warnings;
  for (size_t loop : {0u, 1u, 0u, 1u}) {
    ::testing::internal::CaptureStderr();
    auto tls = buildClientTls(connect, "tunnel", *roots, loop);
    warnings.push_back(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(tls) << tls.error().text();
    EXPECT_TRUE(handshakeWith(**tls, backend)) << "loop " << loop;
    auto session = (*tls)->newSession();
    ASSERT_TRUE(session);
    contexts.push_back(SSL_get_SSL_CTX(session->get()));
    sessions.push_back(std::move(*session));
  }
  EXPECT_EQ(contexts[0], contexts[2]);
  EXPECT_EQ(contexts[1], contexts[3]);
  EXPECT_NE(contexts[0], contexts[1]);
  const std::string pairWarning = "Failed to load client certificate and private key: tunnel - 0.";
  for (const std::string& warned : warnings) {
    EXPECT_EQ(warned, warnings[0]);
    EXPECT_EQ(count(warned, pairWarning), 1u) << warned;
    EXPECT_EQ(count(warned, kEmptyItemWarning), 1u) << warned;
    EXPECT_LT(warned.find(pairWarning), warned.find(kEmptyItemWarning)) << warned;
  }
}

TEST(ClientTlsTest, SharedRootsVerifyOnlyBackendsOfTheListedCa) {
  Issuer listed("listed CA");
  Issuer unlisted("unlisted CA");
  const TCPConnect connect = connectRecord(listed);
  auto roots = buildBackendRoots(connect);
  struct Case {
    const char* what;
    const Issuer& issuer;
    bool verified;
  } cases[] = {
      {"listed CA", listed, true},
      {"unlisted CA", unlisted, false},
      {"listed CA again", listed, true},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto tls = buildClientTls(connect, "tunnel", *roots);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tls) << c.what;
    EXPECT_EQ(handshakeWith(**tls, Backend(c.issuer)), c.verified) << c.what;
  }
}

TEST(ClientTlsTest, SkipParsesNoRootsAndWarnsAboutNoItem) {
  Issuer listed("listed CA");
  TCPConnect connect = connectRecord(listed);
  connect.ServerVerify = "skip";
  ::testing::internal::CaptureStderr();
  auto roots = buildBackendRoots(connect);
  auto tls = buildClientTls(connect, "tunnel", *roots);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(tls);
  // Any backend is accepted without verification.
  Issuer unlisted("unlisted CA");
  EXPECT_TRUE(handshakeWith(**tls, Backend(unlisted)));
}

}  // namespace
}  // namespace kelvane
