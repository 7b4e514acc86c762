/*
 * Checks certificate pinning at two levels. pinnedCertificateMatches is given byte strings and PEM
 * texts directly, while pinCandidates and checkPinnedCertificate run inside a real handshake,
 * where OpenSSL calls the client's verify callback with a live store context. Pki supplies the
 * certificates, handshakeWith wires both ends together, and Probe carries settings into the
 * callback and the candidates back out. Tests must fill in the Probe before the handshake and read
 * it afterwards.
 */
#include "tls/pin_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tls/handshake_fixture.h"

namespace kelvane {
namespace {

using testing::clientContext;
using testing::derOf;
using testing::makeCert;
using testing::makeKey;
using testing::pemOf;
using testing::runHandshake;
using testing::serverContext;

// Encodes 48 bytes per line, which gives 64 characters, and ends each line with newline. Empty
// data gives no lines.
std::string base64Lines(const std::string& data, const char* newline = "\n") {
  std::string out;
  for (size_t at = 0; at < data.size(); at += 48) {
    std::string chunk = data.substr(at, 48);
    // Four characters per started group of three bytes, plus one for the zero byte EVP_EncodeBlock
    // appends: a full chunk of 48 needs 65, a chunk of 2 needs 5.
    std::string encoded(4 * ((chunk.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                 reinterpret_cast<const unsigned char*>(chunk.data()),
                                 static_cast<int>(chunk.size()));
    // The returned length leaves out that zero byte, so it is cut off here; kept, it would end up
    // inside the PEM text.
    out += encoded.substr(0, static_cast<size_t>(length)) + newline;
  }
  return out;
}

// The headers go in verbatim, so a caller that passes some must end them with the blank line that
// separates them from the body.
std::string block(const std::string& type, const std::string& data,
                  const std::string& headers = "") {
  return "-----BEGIN " + type + "-----\n" + headers + base64Lines(data) + "-----END " + type +
         "-----\n";
}

TEST(PinnedCertificateMatches, ComparesCandidatesWithEveryBlock) {
  // Arbitrary byte strings stand in for certificates: the check compares bytes only.
  const std::string a = std::string("\x30\x82\x01\x00leaf-a", 10) + std::string(100, 'a');
  const std::string b = std::string("\x30\x82\x01\x00leaf-b", 10) + std::string(70, 'b');
  const std::string c = "ca";
  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::vector<std::string> pems;
    // True when a candidate equals the data of some block in full; the longer and shorter cases
    // show that a shared prefix is not enough.
    bool matches;
  } cases[] = {
      {"same bytes", {a}, {block("CERTIFICATE", a)}, true},
      {"other bytes", {a}, {block("CERTIFICATE", b)}, false},
      {"no texts", {a}, {}, false},
      {"no candidates", {}, {block("CERTIFICATE", a)}, false},
      {"second block", {b}, {block("CERTIFICATE", c) + block("CERTIFICATE", b)}, true},
      {"second candidate", {b, a}, {block("CERTIFICATE", a)}, true},
      {"any block type, second text",
       {a},
       {block("CERTIFICATE", b), "junk\n" + block("PRIVATE KEY", a)},
       true},
      {"longer data", {a}, {block("CERTIFICATE", a + "x")}, false},
      {"shorter data", {a}, {block("CERTIFICATE", a.substr(0, a.size() - 1))}, false},
      {"headers skipped",
       {a},
       {block("CERTIFICATE", a, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n")},
       true},
      {"malformed block passed over",
       {a},
       {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + block("CERTIFICATE", a)},
       true},
      {"end marker of another type",
       {a},
       {"-----BEGIN CERTIFICATE-----\n" + base64Lines(a) + "-----END X509 CRL-----\n"},
       false},
      {"CRLF lines",
       {a},
       {"-----BEGIN CERTIFICATE-----\r\n" + base64Lines(a, "\r\n") +
        "-----END CERTIFICATE-----\r\n"},
       true},
  };
  // This c hides the string c above, which the table has already used.
  for (const auto& c : cases) {
    EXPECT_EQ(pinnedCertificateMatches(c.candidates, c.pems), c.matches) << c.name;
  }
}

// A root, an intermediate under it and a leaf under that, plus an unrelated self-signed
// certificate that a peer may send along.
struct Pki {
  // Members are initialized in declaration order, so each issuer and its key must come before the
  // certificate they sign.
  EvpPkeyPtr rootKey = makeKey();
  X509Ptr root = makeCert("Test Root", rootKey.get(), true);
  EvpPkeyPtr interKey = makeKey();
  X509Ptr inter = makeCert("Test Intermediate", interKey.get(), true, root.get(), rootKey.get());
  EvpPkeyPtr leafKey = makeKey();
  X509Ptr leaf = makeCert("localhost", leafKey.get(), false, inter.get(), interKey.get());
  EvpPkeyPtr strayKey = makeKey();
  X509Ptr stray = makeCert("Stray", strayKey.get(), true);
};

// What the client's cert-verify callback saw and how it decided.
struct Probe {
  // Runs OpenSSL's chain verification first; without it the callback sees no verified chain.
  bool verify = false;
  // Null skips the pin check. An empty list is different, as it still runs the check. The list is
  // not owned and must outlive the handshake.
  const std::vector<std::string>* pins = nullptr;
  std::vector<std::string> candidates;
};

// Returns 1 to accept the peer and 0 to refuse it.
int probeVerify(X509_STORE_CTX* storeCtx, void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  // Verification comes first because it builds the chain from which pinCandidates takes
  // certificates beyond the leaf. If it fails, candidates stays as it was.
  if (probe->verify && X509_verify_cert(storeCtx) != 1) return 0;
  probe->candidates = pinCandidates(storeCtx);
  if (probe->pins != nullptr) return checkPinnedCertificate(storeCtx, *probe->pins) ? 1 : 0;
  return 1;
}

// Handshakes a client that trusts the root with a server that sends the leaf and `extras`.
struct Outcome {
  bool ok;
  long verifyResult;
};

Outcome handshakeWith(const Pki& pki, const std::vector<X509*>& extras, Probe& probe) {
  auto server = serverContext(pki.leaf.get(), pki.leafKey.get());
  // OpenSSL takes a reference of its own here, so pki keeps ownership of what it lends.
  for (X509* extra : extras) SSL_CTX_add1_chain_cert(server.get(), extra);
  auto client = clientContext();
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), pki.root.get());
  // Peer verification has to be on for a 0 from the callback to abort the client's handshake.
  SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);
  // The callback replaces OpenSSL's own verification altogether, which is why probeVerify calls
  // X509_verify_cert itself. Only the address of probe is kept, so it must outlive the handshake.
  SSL_CTX_set_cert_verify_callback(client.get(), probeVerify, &probe);
  SslPtr clientSsl(SSL_new(client.get()));
  SslPtr serverSsl(SSL_new(server.get()));
  bool ok = runHandshake(clientSsl.get(), serverSsl.get());
  // Read from the client even after a failure, as it carries the error that the callback left in
  // the store context.
  return {ok, SSL_get_verify_result(clientSsl.get())};
}

// Names the certificates of `pki` in `ders`, so that a mismatch reads as names, not bytes.
std::vector<std::string> namesOf(const Pki& pki, const std::vector<std::string>& ders) {
  std::vector<std::string> names;
  for (const auto& der : ders) {
    if (der == derOf(pki.leaf.get())) {
      names.push_back("leaf");
    } else if (der == derOf(pki.inter.get())) {
      names.push_back("inter");
    } else if (der == derOf(pki.root.get())) {
      names.push_back("root");
    } else if (der == derOf(pki.stray.get())) {
      names.push_back("stray");
    } else {
      // Keeps an entry for a certificate outside pki, so an unexpected candidate still causes a
      // mismatch.
      names.push_back("unknown");
    }
  }
  return names;
}

// A certificate beyond the leaf counts only if it was both sent and part of the verified chain:
// the stray is sent but not in the chain, and the root, though trusted, appears only in the case
// that sends it.
TEST(PinCandidates, TakeTheLeafAndSentCertificatesOfTheVerifiedChain) {
  Pki pki;
  struct Case {
    const char* name;
    std::vector<X509*> extras;
    bool verify;
    std::vector<std::string> candidates;
  } cases[] = {
      {"verified chain", {pki.inter.get()}, true, {"leaf", "inter"}},
      {"nothing verified", {pki.inter.get()}, false, {"leaf"}},
      {"stray certificate", {pki.stray.get(), pki.inter.get()}, true, {"leaf", "inter"}},
      {"root sent too", {pki.inter.get(), pki.root.get()}, true, {"leaf", "inter", "root"}},
      {"leaf alone", {}, false, {"leaf"}},
  };
  for (const auto& c : cases) {
    Probe probe;
    probe.verify = c.verify;
    EXPECT_TRUE(handshakeWith(pki, c.extras, probe).ok) << c.name;
    EXPECT_EQ(namesOf(pki, probe.candidates), c.candidates) << c.name;
  }
}

// A pin has to match a candidate, so listing just the stray, or a root that was not sent, refuses
// the peer even though its chain verifies.
TEST(CheckPinnedCertificate, FailsTheHandshakeWithApplicationVerification) {
  Pki pki;
  struct Case {
    const char* name;
    std::vector<X509*> extras;
    bool verify;
    std::vector<std::string> pins;
    bool ok;
  } cases[] = {
      {"leaf listed", {pki.inter.get()}, true, {pemOf(pki.leaf.get())}, true},
      {"verified intermediate listed", {pki.inter.get()}, true, {pemOf(pki.inter.get())}, true},
      {"several blocks in one text",
       {pki.inter.get()},
       true,
       {pemOf(pki.stray.get()) + pemOf(pki.inter.get())},
       true},
      {"intermediate without verification",
       {pki.inter.get()},
       false,
       {pemOf(pki.inter.get())},
       false},
      {"stray listed", {pki.stray.get(), pki.inter.get()}, true, {pemOf(pki.stray.get())}, false},
      {"root listed but not sent", {pki.inter.get()}, true, {pemOf(pki.root.get())}, false},
      {"nothing listed", {pki.inter.get()}, true, {}, false},
  };
  for (const auto& c : cases) {
    Probe probe;
    probe.verify = c.verify;
    // Set even when the list is empty, so the last case reaches checkPinnedCertificate instead of
    // being accepted without a check.
    probe.pins = &c.pins;
    auto outcome = handshakeWith(pki, c.extras, probe);
    EXPECT_EQ(outcome.ok, c.ok) << c.name;
    EXPECT_EQ(outcome.verifyResult, c.ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION)
        << c.name;
  }
}

}  // namespace
}  // namespace kelvane
