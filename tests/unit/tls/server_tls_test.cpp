#include "tls/server_tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "tls/handshake_fixture.h"
#include "tls/library_contexts.h"
#include "tls/test_certs.h"
#include "tls/ticket_keys.h"

namespace kelvane {
namespace {

using testing::runHandshake;

// More than one loop is needed to tell resumption across loops from resumption within one.
constexpr size_t kLoops = 3;

struct Served {
  std::string name;
  EvpPkeyPtr key;
  X509Ptr cert;
};

Served serve(const std::string& name) {
  // The certificate stays empty at first because making it takes the key already stored in s.
  Served s{name, makeTestEcKey(), nullptr};
  TestCertOptions options;
  // The name goes into the common name as well as the DNS names, because presentedName reads the
  // common name back for comparison with the server name the client asked for.
  options.commonName = name;
  options.dnsNames = {name};
  s.cert = makeTestCertificate(s.key.get(), options);
  return s;
}

// A tunnel's TLS side with the loops' library contexts, serving `certs`.
std::shared_ptr<const ServerTls> buildWithLoops(const std::vector<Served*>& certs,
                                                const std::string& custom = "",
                                                const std::vector<Served*>& cas = {}) {
  // Set before the build so that the configuration gets a context for each of the three loops. The
  // count is not restored afterwards.
  setLoopCount(kLoops);
  TCPListen listen;
  listen.Certs.emplace();
  for (Served* s : certs) {
    listen.Certs->push_back({s->name + ".pem", s->name + ".key", certificatePem(s->cert.get()),
                             pkcs8KeyPem(s->key.get()), ""});
  }
  listen.Custom = custom;
  // Without CAs, the ClientAuth and CADatas settings keep their defaults.
  if (!cas.empty()) {
    listen.ClientAuth = "request";
    listen.CADatas.emplace();
    for (Served* ca : cas)
      listen.CADatas->push_back({ca->name + ".pem", certificatePem(ca->cert.get())});
  }
  ServerTlsBuild build = buildServerTls(listen, "tunnel");
  // A fatal assertion cannot be used in a function that returns a value, so callers assert the
  // returned pointer themselves.
  EXPECT_EQ(build.outcome, ServerTlsBuild::Outcome::kReady) << build.error.text();
  return build.tls;
}

std::string presentedName(SSL* client) {
  // The certificate is borrowed from the connection, so it is not freed here.
  X509* peer = SSL_get0_peer_certificate(client);
  if (!peer) return "";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  return name;
}

// One handshake against `server`, closed cleanly; the session the client
// keeps, if any.
SSL_SESSION* connect(SSL_CTX* server, SSL_CTX* client, const char* serverName,
                     SSL_SESSION* offer = nullptr, bool* resumed = nullptr,
                     std::string* presented = nullptr) {
  SslPtr c(SSL_new(client));
  SslPtr s(SSL_new(server));
  if (serverName) SSL_set_tlsext_host_name(c.get(), serverName);
  // OpenSSL takes its own reference, so the caller still owns offer and can use it again.
  if (offer) SSL_set_session(c.get(), offer);
  EXPECT_TRUE(runHandshake(c.get(), s.get()));
  // TLS 1.3 tickets arrive after the handshake, so the client has to read them before it holds a
  // session it can resume.
  testing::readPendingRecords(c.get());
  if (resumed) *resumed = SSL_session_reused(c.get()) == 1;
  if (presented) *presented = presentedName(c.get());
  // OpenSSL drops the session of a connection freed without a clean close.
  for (SSL* ssl : {c.get(), s.get()})
    SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  // Adds a reference that outlives the connection; the caller releases it.
  return SSL_get1_session(c.get());
}

TEST(ServerTlsTest, EveryLoopHasAContextOfItsOwnThatServesTheSameCertificates) {
  Served first = serve("first.test");
  Served second = serve("second.test");
  auto tls = buildWithLoops({&first, &second});
  ASSERT_TRUE(tls);
  // Three loops plus the shared context make four.
  ASSERT_EQ(tls->contextCount(), kLoops + 1);
  SslCtxPtr client = testing::clientContext();
  for (size_t loop = 0; loop < kLoops; ++loop) {
    SSL_CTX* ctx = tls->context(loop);
    EXPECT_NE(ctx, tls->context());
    for (const char* name : {"first.test", "second.test"}) {
      std::string presented;
      SSL_SESSION_free(connect(ctx, client.get(), name, nullptr, nullptr, &presented));
      EXPECT_EQ(presented, name) << "loop " << loop;
    }
  }
  // A thread that runs no loop, or a loop beyond them, gets the shared one.
  EXPECT_EQ(tls->context(kLoops), tls->context());
}

TEST(ServerTlsTest, EveryContextOffersTheClientCaNames) {
  Served server = serve("server.test");
  Served firstCa = serve("first CA");
  Served secondCa = serve("second CA");
  auto tls = buildWithLoops({&server}, "", {&firstCa, &secondCa});
  ASSERT_TRUE(tls);
  // Runs one past the last loop: index 3 yields the shared context, so that is checked too.
  for (size_t loop = 0; loop <= kLoops; ++loop) {
    STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(tls->context(loop));
    // Fatal on a mismatch, because the loop below reads entries 0 and 1.
    ASSERT_EQ(sk_X509_NAME_num(names), 2) << "loop " << loop;
    std::vector<std::string> offered;
    for (int i = 0; i < 2; ++i) {
      char text[64] = {};
      X509_NAME_get_text_by_NID(sk_X509_NAME_value(names, i), NID_commonName, text, sizeof text);
      offered.push_back(text);
    }
    // Sorted so that the order in which the names are offered does not matter.
    std::sort(offered.begin(), offered.end());
    EXPECT_EQ(offered, (std::vector<std::string>{"first CA", "second CA"})) << "loop " << loop;
  }
}

TEST(ServerTlsTest, ASessionMadeOnOneLoopResumesOnAnother) {
  Served server = serve("resume.test");
  auto tls = buildWithLoops({&server});
  ASSERT_TRUE(tls);
  struct Case {
    const char* what;
    int maxVersion;
    bool tickets;
  } cases[] = {
      {"TLS 1.3 ticket", TLS1_3_VERSION, true},
      {"TLS 1.2 ticket", TLS1_2_VERSION, true},
      {"TLS 1.2 session ID", TLS1_2_VERSION, false},
  };
  for (const Case& c : cases) {
    // A fresh client per case keeps the version cap and the ticket option from carrying over.
    SslCtxPtr client = testing::clientContext();
    SSL_CTX_set_max_proto_version(client.get(), c.maxVersion);
    if (!c.tickets) SSL_CTX_set_options(client.get(), SSL_OP_NO_TICKET);
    SSL_SESSION* made = connect(tls->context(0), client.get(), "resume.test");
    ASSERT_NE(made, nullptr) << c.what;
    // Starts with the context that made the session, then tries the two that did not. The same
    // session is offered four times in all, counting the shared context, so one use must not spend
    // it.
    for (size_t loop : {size_t{0}, size_t{2}, size_t{1}}) {
      bool resumed = false;
      SSL_SESSION_free(connect(tls->context(loop), client.get(), "resume.test", made, &resumed));
      EXPECT_TRUE(resumed) << c.what << " on loop " << loop;
    }
    bool resumed = false;
    SSL_SESSION_free(connect(tls->context(), client.get(), "resume.test", made, &resumed));
    EXPECT_TRUE(resumed) << c.what << " on the shared context";
    SSL_SESSION_free(made);
  }
}

TEST(ServerTlsTest, SessionsStayOffWhenTicketsAreDisabledOnEveryLoop) {
  Served server = serve("off.test");
  auto tls = buildWithLoops({&server}, "SessionTicketsDisabled: true");
  ASSERT_TRUE(tls);
  for (int maxVersion : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SslCtxPtr client = testing::clientContext();
    SSL_CTX_set_max_proto_version(client.get(), maxVersion);
    // If this is null, connect offers nothing below and SSL_SESSION_free accepts it.
    SSL_SESSION* made = connect(tls->context(1), client.get(), "off.test");
    for (size_t loop = 0; loop < kLoops; ++loop) {
      // Starts as true so that the check fails unless connect really writes the result.
      bool resumed = true;
      SSL_SESSION_free(connect(tls->context(loop), client.get(), "off.test", made, &resumed));
      EXPECT_FALSE(resumed) << maxVersion << " on loop " << loop;
    }
    SSL_SESSION_free(made);
  }
}

// The hand-off's form of a keys file holding `names`, each key 80 bytes from its letter.
std::string ticketKeysData(const std::string& names) {
  std::string raw;
  for (char name : names) {
    for (size_t i = 0; i < kTicketKeyBytes; ++i) raw += static_cast<char>(name * 3 + i);
  }
  auto keys = parseTicketKeys(raw, "keys");
  EXPECT_TRUE(keys) << keys.error().text();
  return keys ? encodeTicketKeys(*keys) : "";
}

// One instance of a tunnel whose listen side reads the keys `names`; every instance
// has a label of its own, as instances behind a balancer do.
std::shared_ptr<const ServerTls> instanceWithKeys(const Served& server, const std::string& names) {
  setLoopCount(kLoops);
  TCPListen listen;
  listen.Certs.emplace();
  listen.Certs->push_back({"server.pem", "server.key", certificatePem(server.cert.get()),
                           pkcs8KeyPem(server.key.get()), ""});
  listen.TicketKeysData.value = ticketKeysData(names);
  ServerTlsBuild build = buildServerTls(listen, "<127.0.0.1:" + names + " -> 127.0.0.1:1>");
  EXPECT_EQ(build.outcome, ServerTlsBuild::Outcome::kReady) << build.error.text();
  return build.tls;
}

TEST(ServerTlsTest, ASessionResumesOnEveryInstanceWhoseKeysHoldItsKey) {
  Served server = serve("rotate.test");
  const struct {
    const char* keys;  // of the instance the session made under "A" comes to
    bool resumes;
  } cases[] = {
      {"A", true}, {"BA", true}, {"AB", true}, {"CBA", true}, {"B", false}, {"BC", false},
  };
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SslCtxPtr client = testing::clientContext();
    SSL_CTX_set_max_proto_version(client.get(), version);
    auto before = instanceWithKeys(server, "A");
    ASSERT_TRUE(before);
    SSL_SESSION* made = connect(before->context(0), client.get(), "rotate.test");
    ASSERT_NE(made, nullptr);
    for (const auto& c : cases) {
      const std::string what =
          std::string("keys ") + c.keys + ", version " + std::to_string(version);
      auto after = instanceWithKeys(server, c.keys);
      ASSERT_TRUE(after) << what;
      bool resumed = !c.resumes;
      SSL_SESSION* handedBack =
          connect(after->context(1), client.get(), "rotate.test", made, &resumed);
      EXPECT_EQ(resumed, c.resumes) << what;
      // Whatever came back was issued under the first key: an instance with it alone resumes it.
      auto firstOnly = instanceWithKeys(server, std::string(1, c.keys[0]));
      ASSERT_TRUE(firstOnly) << what;
      resumed = false;
      SSL_SESSION_free(
          connect(firstOnly->context(2), client.get(), "rotate.test", handedBack, &resumed));
      EXPECT_TRUE(resumed) << what << ", then keys " << c.keys[0];
      SSL_SESSION_free(handedBack);
    }
    SSL_SESSION_free(made);
  }
}

// The "client-verify" values of each case's columns: the pin, then texts that
// are not the pin.
constexpr const char* kVerifies[] = {"", "cert", "Cert", " cert"};

struct DialOrderCase {
  const char* clientAuth;
  bool authenticates[std::size(kVerifies)];  // one per kVerifies entry
};

constexpr DialOrderCase kDialOrderCases[] = {
    {"", {false, false, false, false}},          {"none", {false, false, false, false}},
    {"no", {false, false, false, false}},        {"request", {false, true, false, false}},
    {"Request", {false, true, false, false}},    {"optional", {false, true, false, false}},
    {"any", {true, true, true, true}},           {"ANY", {true, true, true, true}},
    {"required", {true, true, true, true}},      {"Required", {true, true, true, true}},
    {"required ", {false, false, false, false}}, {" required", {false, false, false, false}},
    {"require", {false, false, false, false}},
};

TCPListen listenRecord(const Served& server, const std::string& clientAuth,
                       const std::string& clientVerify) {
  TCPListen listen;
  listen.Certs.emplace();
  listen.Certs->push_back({"server.pem", "server.key", certificatePem(server.cert.get()),
                           pkcs8KeyPem(server.key.get()), ""});
  listen.ClientAuth = clientAuth;
  listen.ClientVerify = clientVerify;
  listen.CADatas.emplace();
  listen.CADatas->push_back({"server.pem", certificatePem(server.cert.get())});
  return listen;
}

TEST(ServerTlsTest, AuthenticatesBeforeDialExactlyWhenTheCertificateIsRequired) {
  Served server = serve("order.test");
  for (const DialOrderCase& c : kDialOrderCases) {
    for (size_t v = 0; v < std::size(kVerifies); ++v) {
      const TCPListen listen = listenRecord(server, c.clientAuth, kVerifies[v]);
      const std::string what = std::string("client-auth \"") + c.clientAuth +
                               "\", client-verify \"" + kVerifies[v] + "\"";
      EXPECT_EQ(authenticatesClientsBeforeDial(listen), c.authenticates[v]) << what;
      ServerTlsBuild build = buildServerTls(listen, "tunnel");
      ASSERT_EQ(build.outcome, ServerTlsBuild::Outcome::kReady) << what;
      EXPECT_EQ(build.tls->authenticatesBeforeDial(), c.authenticates[v]) << what;
      // The same sides are those whose handshake refuses a client without a certificate.
      SslCtxPtr client = testing::clientContext();
      SslPtr c1(SSL_new(client.get()));
      SslPtr s1(SSL_new(build.tls->context()));
      EXPECT_EQ(testing::runHandshake(c1.get(), s1.get()), !c.authenticates[v]) << what;
    }
  }
}

}  // namespace
}  // namespace kelvane
