/*
 * Checks that X509KeyPair turns certificate and key PEM texts into a matching pair, and that
 * copyKeyPair rebuilds such a pair in another OpenSSL library context. Most cases sit in one table
 * whose rows pair a certificate text, a key text and a pass phrase with the expected outcome.
 * Helpers damage valid PEM in precise ways or encrypt chosen bodies, so that each error path is
 * reached on purpose. Further tests cover wrong pass phrases whose padding happens to be valid,
 * chain order, concurrent use, and the absence of terminal prompts, observed from a child process
 * on its own pseudo-terminal.
 */
#include "tls/key_pair.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tls/pem.h"
#include "tls/test_certs.h"

namespace kelvane {
namespace {

// These are the names written in the DEK-Info header. The table test builds four pass phrase cases
// for each, 20 in all.
constexpr const char* kCiphers[] = {"DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC",
                                    "AES-256-CBC"};
constexpr std::string_view kPass = "correct horse";
// Only the start of this message is fixed; OpenSSL's own reason follows it, so tests compare the
// prefix.
constexpr std::string_view kNotAKeyPrefix = "tls: the private key does not parse: ";

// Only the first occurrence is replaced, and a text without `from` comes back unchanged.
std::string replaceOnce(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The DEK-Info line's value replaced by `value`.
std::string withDekInfo(const std::string& pem, std::string_view value) {
  // "DEK-Info: " is 10 characters long, so start is the first character of the value; end is the
  // newline, which stays in the result.
  size_t start = pem.find("DEK-Info: ") + 10;
  size_t end = pem.find('\n', start);
  return pem.substr(0, start) + std::string(value) + pem.substr(end);
}

// The body's last base64 group (1 to 3 bytes) dropped: still valid base64.
std::string withoutLastGroup(const std::string& pem) {
  // end is the newline before the END line, so the four characters before it are the last base64
  // group. Losing 1 to 3 bytes from a body of whole cipher blocks leaves a length that is no
  // multiple of 8 or 16.
  size_t end = pem.find("\n-----END");
  return pem.substr(0, end - 4) + pem.substr(end);
}

// One character dropped from the body: base64 no longer in groups of four.
std::string withCutBase64(const std::string& pem) {
  // The PEM decoder itself refuses such a body, so the key text then counts as holding no block at
  // all and decryption is never tried.
  size_t end = pem.find("\n-----END");
  return pem.substr(0, end - 1) + pem.substr(end);
}

// Puts `extra` after the certificate's DER but inside the PEM block, so the base64 stays valid and
// only a check that the certificate fills the whole block can notice it.
std::string derAsPem(X509* cert, std::string_view extra) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself and the caller has to release it
  // with OPENSSL_free.
  int length = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  bytes += extra;
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  // The pointer leads into memory owned by the BIO, so the bytes are copied into the string before
  // the BIO goes away.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Legacy PEM encryption under AES-128-CBC with a fixed IV, of any body, so that
// a test can pick what the right pass phrase decrypts to.
constexpr unsigned char kFixedIv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Runs AES-128-CBC as legacy PEM encryption does; nullopt when decrypting ends in
// invalid padding.
std::optional<std::string> legacyAes128(bool encrypt, std::string_view input,
                                        std::string_view passphrase) {
  unsigned char key[16];
  // Legacy PEM derives the key with MD5 and a single round, using the first 8 bytes of the IV as
  // salt. The IV output is null because the IV comes from the header, not from the pass phrase.
  EVP_BytesToKey(EVP_aes_128_cbc(), EVP_md5(), kFixedIv,
                 reinterpret_cast<const unsigned char*>(passphrase.data()),
                 static_cast<int>(passphrase.size()), 1, key, nullptr);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kFixedIv, encrypt ? 1 : 0);
  // Padding adds up to one block, so 16 spare bytes are enough: a 5-byte body encrypts to 16
  // bytes. The string is cut to the real length at the end.
  std::string out(input.size() + 16, '\0');
  int updated = 0;
  int finished = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  EVP_CipherUpdate(ctx.get(), bytes, &updated, reinterpret_cast<const unsigned char*>(input.data()),
                   static_cast<int>(input.size()));
  // When decrypting, this last step checks the padding. That is weak evidence of the right key,
  // since a wrong key passes it now and then.
  if (EVP_CipherFinal_ex(ctx.get(), bytes + updated, &finished) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(updated + finished));
  return out;
}

std::string legacyEncryptedPem(std::string_view type, std::string_view body,
                               std::string_view passphrase) {
  std::string iv;
  for (unsigned char b : kFixedIv) {
    // Two hex digits and the terminating NUL need three bytes; the 16 IV bytes make 32 digits.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    iv += hex;
  }
  // The header must name the same IV that legacyAes128 uses, because a reader derives both the key
  // and the first decrypted block from it. Encryption adds its own padding, so the nullopt kept
  // for invalid padding is not expected here.
  return pemEncode(PemBlock{std::string(type),
                            {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "AES-128-CBC," + iv}},
                            *legacyAes128(true, body, passphrase)});
}

// The keys and certificates are created once for the whole suite, which saves generating an RSA
// key per test. The static pointers own them until TearDownTestSuite, so tests only borrow them
// and must neither free nor change them.
class X509KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ecKey_ = makeTestEcKey().release();
    ecCert_ = makeTestCertificate(ecKey_).release();
    rsaKey_ = makeTestRsaKey().release();
    rsaCert_ = makeTestCertificate(rsaKey_).release();
    // This key gets no certificate; it serves as the one that does not match.
    otherKey_ = makeTestEcKey().release();
  }
  static void TearDownTestSuite() {
    EVP_PKEY_free(ecKey_);
    X509_free(ecCert_);
    EVP_PKEY_free(rsaKey_);
    X509_free(rsaCert_);
    EVP_PKEY_free(otherKey_);
  }

  static EVP_PKEY* ecKey_;
  static X509* ecCert_;
  static EVP_PKEY* rsaKey_;
  static X509* rsaCert_;
  static EVP_PKEY* otherKey_;
};

EVP_PKEY* X509KeyPairTest::ecKey_;
X509* X509KeyPairTest::ecCert_;
EVP_PKEY* X509KeyPairTest::rsaKey_;
X509* X509KeyPairTest::rsaCert_;
EVP_PKEY* X509KeyPairTest::otherKey_;

// kExactError is for messages known in full, kErrorPrefix for those that end in a reason supplied
// by OpenSSL.
enum class Expect { kPair, kWrongPassphrase, kExactError, kErrorPrefix };

// The two texts are functions called in the checking loop, so rows can produce their PEM when they
// run. `error` matters only for the two error outcomes.
struct Case {
  std::string name;
  std::function<std::string()> certPem;
  std::function<std::string()> keyPem;
  std::string passphrase;
  Expect expect;
  std::string error = {};
  // Borrowed from the fixture and read only for kPair, to show that the right key was loaded.
  EVP_PKEY* key = nullptr;
};

TEST_F(X509KeyPairTest, BuildsOrFailsAsTheKeyTextSays) {
  auto ecCert = [] { return certificatePem(ecCert_); };
  auto rsaCert = [] { return certificatePem(rsaCert_); };
  // The pass phrase is taken as a std::string and captured by value because the inner function
  // runs later, from the table. The cipher is captured as a pointer, so it has to be a string that
  // outlives the table, such as a literal.
  auto encrypted = [](EVP_PKEY* key, const char* cipher, std::string pass) {
    return [=] { return traditionalKeyPem(key, cipher, pass); };
  };
  auto fixed = [](std::string text) { return [=] { return text; }; };
  // 2000 bytes is more than the 1024 that OpenSSL's usual pass phrase buffer holds, so a path
  // through that buffer would fail or shorten it.
  const std::string longPass = [] {
    std::string p;
    for (int i = 0; i < 2000; ++i) p += static_cast<char>('a' + i % 26);
    return p;
  }();
  // The explicit length of 8 is needed because of the embedded NUL; without it the string would
  // end after four bytes.
  const std::string oddBytes("\xc3\xa9t\xe9\0\xff \x01", 8);

  std::vector<Case> cases;
  for (const char* cipher : kCiphers) {
    std::string c = cipher;
    cases.push_back({c + " right", ecCert, encrypted(ecKey_, cipher, std::string(kPass)),
                     std::string(kPass), Expect::kPair, "", ecKey_});
    cases.push_back({c + " wrong", ecCert, encrypted(ecKey_, cipher, std::string(kPass)),
                     "wrong horse", Expect::kWrongPassphrase});
    // A missing pass phrase is reported like a wrong one, while the next case shows that an empty
    // one is valid if the key was encrypted with it.
    cases.push_back({c + " empty for a pass phrase", ecCert,
                     encrypted(ecKey_, cipher, std::string(kPass)), "", Expect::kWrongPassphrase});
    cases.push_back({c + " empty for empty", ecCert, encrypted(ecKey_, cipher, ""), "",
                     Expect::kPair, "", ecKey_});
  }
  cases.push_back({"2000-byte pass phrase", ecCert, encrypted(ecKey_, "AES-256-CBC", longPass),
                   longPass, Expect::kPair, "", ecKey_});
  // If long pass phrases were cut, the first 1024 bytes would derive the same key as all 2000 and
  // this case would load a pair.
  cases.push_back({"pass phrase not cut at 1024 bytes", ecCert,
                   encrypted(ecKey_, "AES-256-CBC", longPass), longPass.substr(0, 1024),
                   Expect::kWrongPassphrase});
  cases.push_back({"non-ASCII and NUL bytes", ecCert, encrypted(ecKey_, "AES-128-CBC", oddBytes),
                   oddBytes, Expect::kPair, "", ecKey_});
  cases.push_back({"blanks are part of the pass phrase", ecCert,
                   encrypted(ecKey_, "AES-128-CBC", " pass "), "pass", Expect::kWrongPassphrase});
  cases.push_back({"encrypted PKCS #1", rsaCert, encrypted(rsaKey_, "DES-EDE3-CBC", "rsa"), "rsa",
                   Expect::kPair, "", rsaKey_});
  cases.push_back({"PKCS #1 ignores the pass phrase", rsaCert, fixed(traditionalKeyPem(rsaKey_)),
                   "unused", Expect::kPair, "", rsaKey_});
  cases.push_back(
      {"SEC1", ecCert, fixed(traditionalKeyPem(ecKey_)), "", Expect::kPair, "", ecKey_});
  cases.push_back({"PKCS #8", ecCert, fixed(pkcs8KeyPem(ecKey_)), "x", Expect::kPair, "", ecKey_});
  cases.push_back(
      {"PKCS #8 RSA", rsaCert, fixed(pkcs8KeyPem(rsaKey_)), "", Expect::kPair, "", rsaKey_});
  cases.push_back({"garbage before the key", ecCert, fixed("junk\n" + pkcs8KeyPem(ecKey_)), "",
                   Expect::kPair, "", ecKey_});
  // The second key does not match the certificate, so reading it instead of the first would turn
  // this into a mismatch error.
  cases.push_back({"only the first block counts", ecCert,
                   fixed(pkcs8KeyPem(ecKey_) + pkcs8KeyPem(otherKey_)), "", Expect::kPair, "",
                   ecKey_});
  // Since only the first block is read, the parameters are parsed as if they were the key, and the
  // real key behind them is not reached.
  cases.push_back({"EC parameters first", ecCert,
                   fixed(ecParametersPem(ecKey_) + traditionalKeyPem(ecKey_)), "",
                   Expect::kErrorPrefix, std::string(kNotAKeyPrefix)});
  cases.push_back({"encrypted PKCS #8 is not decrypted", ecCert,
                   fixed(encryptedPkcs8KeyPem(ecKey_, kPass)), std::string(kPass),
                   Expect::kErrorPrefix, std::string(kNotAKeyPrefix)});

  const std::string aes = traditionalKeyPem(ecKey_, "AES-128-CBC", kPass);
  const std::string des = traditionalKeyPem(ecKey_, "DES-CBC", kPass);
  // "AES-128-CBC," is 12 characters long, and the 32 after it are the 16 IV bytes in hex.
  const std::string aesIv = aes.substr(aes.find("AES-128-CBC,") + 12, 32);
  cases.push_back({"unknown cipher", ecCert, fixed(replaceOnce(aes, "AES-128-CBC", "BF-CBC")),
                   std::string(kPass), Expect::kExactError,
                   "x509: unsupported PEM cipher \"BF-CBC\""});
  cases.push_back({"cipher names are exact", ecCert,
                   fixed(replaceOnce(aes, "AES-128-CBC", "aes-128-cbc")), std::string(kPass),
                   Expect::kExactError, "x509: unsupported PEM cipher \"aes-128-cbc\""});
  cases.push_back({"DEK-Info without IV", ecCert, fixed(withDekInfo(aes, "AES-128-CBC")),
                   std::string(kPass), Expect::kExactError, "x509: malformed DEK-Info header"});
  // 30 digits still form 15 whole bytes, so it is the length that is refused here; the next case
  // keeps 32 characters and fails on the digit "g".
  cases.push_back(
      {"short IV", ecCert, fixed(withDekInfo(aes, "AES-128-CBC," + aesIv.substr(0, 30))),
       std::string(kPass), Expect::kExactError, "x509: invalid PEM IV: want 32 hex digits"});
  cases.push_back(
      {"IV not hex", ecCert, fixed(withDekInfo(aes, "AES-128-CBC," + aesIv.substr(0, 31) + "g")),
       std::string(kPass), Expect::kExactError, "x509: invalid PEM IV: want 32 hex digits"});
  // DES has 8-byte blocks and needs 16 digits. A longer IV is refused, not shortened.
  cases.push_back({"AES IV on DES", ecCert, fixed(withDekInfo(des, "DES-CBC," + aesIv)),
                   std::string(kPass), Expect::kExactError,
                   "x509: invalid PEM IV: want 16 hex digits"});
  cases.push_back({"truncated AES body", ecCert, fixed(withoutLastGroup(aes)), std::string(kPass),
                   Expect::kExactError,
                   "x509: encrypted PEM body is not a whole number of 16-byte blocks"});
  cases.push_back({"truncated DES body", ecCert, fixed(withoutLastGroup(des)), std::string(kPass),
                   Expect::kExactError,
                   "x509: encrypted PEM body is not a whole number of 8-byte blocks"});
  cases.push_back({"truncated base64", ecCert, fixed(withCutBase64(aes)), std::string(kPass),
                   Expect::kExactError, "tls: the key text holds no PEM block"});
  cases.push_back({"empty key text", ecCert, fixed(""), "", Expect::kExactError,
                   "tls: the key text holds no PEM block"});
  cases.push_back({"mismatched key", ecCert, fixed(pkcs8KeyPem(otherKey_)), "",
                   Expect::kErrorPrefix, "tls: the private key does not match the certificate: "});
  cases.push_back({"no certificate", fixed(""), fixed(pkcs8KeyPem(ecKey_)), "", Expect::kExactError,
                   "tls: the certificate text holds no CERTIFICATE block"});
  cases.push_back({"only a key in the certificate text", fixed(pkcs8KeyPem(ecKey_)),
                   fixed(pkcs8KeyPem(ecKey_)), "", Expect::kExactError,
                   "tls: the certificate text holds no CERTIFICATE block"});
  cases.push_back({"key and certificate in one text",
                   fixed(pkcs8KeyPem(ecKey_) + certificatePem(ecCert_)), fixed(pkcs8KeyPem(ecKey_)),
                   "", Expect::kPair, "", ecKey_});
  // Blocks are numbered from 0 in messages, so the damaged second one is block 1.
  cases.push_back({"second certificate does not parse",
                   fixed(certificatePem(ecCert_) +
                         "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
                   fixed(pkcs8KeyPem(ecKey_)), "", Expect::kErrorPrefix,
                   "tls: certificate block 1 does not parse: "});
  cases.push_back({"bytes after the certificate", fixed(derAsPem(ecCert_, "x")),
                   fixed(pkcs8KeyPem(ecKey_)), "", Expect::kErrorPrefix,
                   "tls: certificate block 0 does not parse: "});
  // Both inputs are bad here, so the result shows the order of the checks: looking at the
  // certificates first would give the missing CERTIFICATE message.
  cases.push_back({"decryption is checked before the certificates", fixed(""),
                   encrypted(ecKey_, "AES-256-CBC", std::string(kPass)), "wrong",
                   Expect::kWrongPassphrase});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert = c.certPem();
    Result<KeyPair> pair = X509KeyPair(cert, c.keyPem(), c.passphrase);
    switch (c.expect) {
      case Expect::kPair:
        ASSERT_TRUE(pair.has_value()) << pair.error().text();
        ASSERT_NE(pair->leaf, nullptr);
        ASSERT_NE(pair->chain, nullptr);
        // Without intermediates the chain is an empty stack, not a null pointer, so code using the
        // pair can walk it without a special case.
        EXPECT_EQ(sk_X509_num(pair->chain.get()), 0);
        // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative value otherwise, hence the
        // comparison with 1.
        EXPECT_EQ(EVP_PKEY_eq(pair->key.get(), c.key), 1);
        break;
      case Expect::kWrongPassphrase:
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().text(), kWrongPassphraseText);
        break;
      case Expect::kExactError:
        ASSERT_FALSE(pair.has_value());
        EXPECT_EQ(pair.error().text(), c.error);
        break;
      case Expect::kErrorPrefix:
        ASSERT_FALSE(pair.has_value());
        EXPECT_TRUE(pair.error().text().starts_with(c.error)) << pair.error().text();
        // The prefix alone would also match a message without a reason, so something has to follow
        // it.
        EXPECT_GT(pair.error().text().size(), c.error.size()) << "OpenSSL's reason is missing";
        break;
    }
  }
}

TEST_F(X509KeyPairTest, WrongPassPhraseIsToldEvenWhenThePaddingHolds) {
  // The decoded block is the plain DER key. Encrypting it by hand gives a body that legacyAes128
  // can then try to decrypt with any candidate.
  const std::string der = pemDecode(traditionalKeyPem(ecKey_))->block.data;
  const std::string pem = legacyEncryptedPem("EC PRIVATE KEY", der, kPass);
  const std::string body = pemDecode(pem)->block.data;
  // About one wrong pass phrase in 256 leaves valid padding; the bound is far off.
  std::string lucky;
  for (int i = 0; i < 100000 && lucky.empty(); ++i) {
    std::string candidate = "wrong " + std::to_string(i);
    // The trial uses the same key derivation and IV that the PEM header implies, so a candidate
    // that passes here gets past the padding check in X509KeyPair too.
    if (legacyAes128(false, body, candidate)) lucky = candidate;
  }
  ASSERT_FALSE(lucky.empty());

  const std::string cert = certificatePem(ecCert_);
  Result<KeyPair> right = X509KeyPair(cert, pem, kPass);
  EXPECT_TRUE(right.has_value()) << right.error().text();
  // The garbage it decrypts to must lead to another prompt, not to a key error.
  Result<KeyPair> wrong = X509KeyPair(cert, pem, lucky);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), kWrongPassphraseText);

  // A body that decrypts to a SEQUENCE but no key is damage, told as such.
  Result<KeyPair> damaged = X509KeyPair(
      cert,
      legacyEncryptedPem("EC PRIVATE KEY", std::string_view("\x30\x03\x02\x01\x00", 5), kPass),
      kPass);
  // The five bytes are a SEQUENCE of length 3 that holds the integer 0. Its length fills the body
  // exactly, which counts as a sign of correct decryption, so the failure is blamed on the key.
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().text().starts_with(kNotAKeyPrefix)) << damaged.error().text();
  // Not one SEQUENCE filling the body (bytes after it) reads as the wrong pass phrase.
  Result<KeyPair> trailing =
      X509KeyPair(cert, legacyEncryptedPem("EC PRIVATE KEY", der + "x", kPass), kPass);
  // The outer SEQUENCE covers only the original DER and leaves the "x" over, so the body fails the
  // shape test although the pass phrase was right.
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error().text(), kWrongPassphraseText);
}

TEST_F(X509KeyPairTest, NullViewIsTheEmptyPassPhrase) {
  // OpenSSL's key derivation ignores a null pointer even with length 0.
  Result<KeyPair> pair = X509KeyPair(
      certificatePem(ecCert_), traditionalKeyPem(ecKey_, "AES-128-CBC", ""), std::string_view());
  EXPECT_TRUE(pair.has_value()) << pair.error().text();
}

TEST_F(X509KeyPairTest, KeepsTheChainInOrder) {
  EvpPkeyPtr rootKey = makeTestEcKey();
  X509Ptr root = makeTestCertificate(rootKey.get(), {.commonName = "root", .isCa = true});
  EvpPkeyPtr midKey = makeTestEcKey();
  X509Ptr mid = makeTestCertificate(midKey.get(), {.commonName = "mid", .isCa = true}, root.get(),
                                    rootKey.get());
  EvpPkeyPtr leafKey = makeTestEcKey();
  X509Ptr leaf =
      makeTestCertificate(leafKey.get(), {.commonName = "leaf"}, mid.get(), midKey.get());

  // The text runs from leaf to root. The first certificate becomes the leaf, and the other two
  // keep their order in the chain, at index 0 and 1.
  Result<KeyPair> pair = X509KeyPair(
      certificatePem(leaf.get()) + certificatePem(mid.get()) + certificatePem(root.get()),
      pkcs8KeyPem(leafKey.get()), "");
  ASSERT_TRUE(pair.has_value()) << pair.error().text();
  EXPECT_EQ(X509_cmp(pair->leaf.get(), leaf.get()), 0);
  ASSERT_EQ(sk_X509_num(pair->chain.get()), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(pair->chain.get(), 0), mid.get()), 0);
  EXPECT_EQ(X509_cmp(sk_X509_value(pair->chain.get(), 1), root.get()), 0);

  // The key must match the first certificate, not any of them.
  Result<KeyPair> rootFirst = X509KeyPair(certificatePem(root.get()) + certificatePem(leaf.get()),
                                          pkcs8KeyPem(leafKey.get()), "");
  // The matching leaf is present but second, so accepting this text would pair the key with the
  // root's certificate.
  ASSERT_FALSE(rootFirst.has_value());
  EXPECT_TRUE(rootFirst.error().text().starts_with("tls: the private key does not match"));
}

TEST_F(X509KeyPairTest, RunsInManyThreadsAtOnce) {
  const std::string cert = certificatePem(ecCert_);
  const std::string aes = traditionalKeyPem(ecKey_, "AES-256-CBC", kPass);
  const std::string des = traditionalKeyPem(ecKey_, "DES-CBC", kPass);
  // Every thread writes only its own element, and the vector has its full size before the first
  // thread starts, so no lock is needed.
  std::vector<int> built(8, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < built.size(); ++t)
    threads.emplace_back([&, t] {
      // Odd threads use AES and even ones DES, four of each, so that calls with different ciphers
      // overlap.
      for (int i = 0; i < 20; ++i)
        built[t] += X509KeyPair(cert, t % 2 ? aes : des, kPass).has_value() ? 1 : 0;
    });
  // All threads must be joined before the counts are read, since the join is what makes their
  // writes visible here.
  for (std::thread& t : threads) t.join();
  for (int n : built) EXPECT_EQ(n, 20);
}

// Runs `body` in a child whose session's controlling terminal is a new pty, and
// reports what the terminal showed; a child still running after something shows
// up, or after ten seconds, is killed.
struct TerminalRun {
  std::string shown;
  // Set only when the child ended by itself; a child that was killed leaves it false and exitCode
  // at -1.
  bool exited = false;
  int exitCode = -1;
};

TerminalRun runOnOwnTerminal(const std::function<int()>& body) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  // A failure is recorded in the running test and the default result returned, which reads as a
  // child that did not exit normally.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return run;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    // Only a session leader without a controlling terminal can take one, so setsid has to come
    // before TIOCSCTTY. A prompt that opens /dev/tty then reaches this pty and not the terminal of
    // whoever runs the tests.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // The standard streams go to the pty as well, so a prompt written to one of them is seen too.
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    // If the slave already was descriptor 0, 1 or 2, closing it would close a standard stream.
    if (slave > 2) close(slave);
    // _exit ends the child without running the exit handlers and buffered output it inherited from
    // the test process.
    _exit(body());
  }
  // With the parent's copy closed, the slave side closes fully when the child ends, and the master
  // reports a hang-up.
  close(slave);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool reaped = false;
  // Any output ends the wait, because a child that has shown a prompt would sit waiting for an
  // answer.
  while (std::chrono::steady_clock::now() < deadline && run.shown.empty()) {
    pollfd p{master, POLLIN, 0};
    // The 50 ms limit lets the loop notice a child that exits silently, as well as the deadline.
    if (poll(&p, 1, 50) > 0) {
      char buffer[256];
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) run.shown.append(buffer, static_cast<size_t>(n));
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }
  // A reaped child's pid may already belong to another process, so the kill is sent only if
  // waitpid has not returned it. The second waitpid then collects the killed child.
  if (!reaped) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  run.exited = reaped && WIFEXITED(status);
  if (run.exited) run.exitCode = WEXITSTATUS(status);
  return run;
}

TEST_F(X509KeyPairTest, NeverLetsOpenSslPromptForEncryptedPkcs8) {
  const std::string cert = certificatePem(ecCert_);
  const std::string key = encryptedPkcs8KeyPem(ecKey_, kPass);

  // The harness sees a prompt: OpenSSL's own reader with no callback asks on the terminal.
  TerminalRun asked = runOnOwnTerminal([&] {
    // The BIO reads straight from key's bytes without copying them, so key has to outlive it.
    BioPtr bio(BIO_new_mem_buf(key.data(), static_cast<int>(key.size())));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
    EVP_PKEY_free(pkey);
    return 0;
  });
  // Without this control run, the empty output expected below could just mean that prompts do not
  // reach the pty.
  EXPECT_NE(asked.shown, "");

  TerminalRun ours = runOnOwnTerminal([&] {
    Result<KeyPair> pair = X509KeyPair(cert, key, kPass);
    // The child's memory is separate, so its verdict travels in the exit code: 0 if the load
    // failed with the expected error, otherwise 1.
    return !pair && pair.error().text().starts_with(kNotAKeyPrefix) ? 0 : 1;
  });
  // Silence alone is not enough: a child stuck without output would be silent too, so a normal
  // exit with code 0 is also required.
  EXPECT_EQ(ours.shown, "");
  EXPECT_TRUE(ours.exited);
  EXPECT_EQ(ours.exitCode, 0);
}

// Copies land in the library context asked for and still pair up.
TEST(CopyKeyPairTest, DecodesTheSameKeyAndCertificatesInTheGivenLibraryContext) {
  OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
  ASSERT_NE(library, nullptr);
  OSSL_PROVIDER* provider = OSSL_PROVIDER_load(library, "default");
  ASSERT_NE(provider, nullptr);
  // The null first argument selects the default library context, so the source keys belong to
  // another context than the copies.
  EvpPkeyPtr ed25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  struct Case {
    const char* what;
    EvpPkeyPtr key;
  } cases[] = {{"EC", makeTestEcKey()}, {"RSA", makeTestRsaKey()}, {"Ed25519", std::move(ed25519)}};
  EvpPkeyPtr issuerKey = makeTestEcKey();
  X509Ptr issuer = makeTestCertificate(issuerKey.get(), {.commonName = "issuer", .isCa = true});
  for (Case& c : cases) {
    ASSERT_TRUE(c.key) << c.what;
    // The key is moved out of the case, which is why the loop takes its cases by non-const
    // reference.
    KeyPair pair;
    pair.key = std::move(c.key);
    pair.leaf = makeTestCertificate(issuerKey.get(), {.commonName = c.what});
    pair.chain.reset(sk_X509_new_null());
    // sk_X509_push does not take a reference of its own. The chain and `issuer` both release the
    // certificate later, so it needs a second one.
    X509_up_ref(issuer.get());
    sk_X509_push(pair.chain.get(), issuer.get());

    auto copy = copyKeyPair(pair, library);
    ASSERT_TRUE(copy) << c.what << ": " << copy.error().text();
    EXPECT_EQ(EVP_PKEY_eq(copy->key.get(), pair.key.get()), 1) << c.what;
    // Equal content at a different address shows a real copy and not another reference to the same
    // key.
    EXPECT_NE(copy->key.get(), pair.key.get());
    EXPECT_EQ(X509_cmp(copy->leaf.get(), pair.leaf.get()), 0) << c.what;
    ASSERT_EQ(sk_X509_num(copy->chain.get()), 1);
    EXPECT_EQ(X509_cmp(sk_X509_value(copy->chain.get(), 0), issuer.get()), 0);
    // Used in that context, the copy signs what the original verifies.
    const bool edwards = std::string(c.what) == "Ed25519";
    const unsigned char message[] = "kelvane";
    unsigned char signature[512];
    // On input this is the buffer's capacity, and signing replaces it with the signature's actual
    // length. 512 bytes can hold an RSA signature of up to 4096 bits.
    size_t length = sizeof signature;
    EVP_MD_CTX* sign = EVP_MD_CTX_new();
    // Ed25519 does its hashing internally and refuses a digest name, so it gets null, and it works
    // only through the one-shot EVP_DigestSign call.
    EXPECT_EQ(EVP_DigestSignInit_ex(sign, nullptr, edwards ? nullptr : "SHA256", library, nullptr,
                                    copy->key.get(), nullptr),
              1);
    EXPECT_EQ(EVP_DigestSign(sign, signature, &length, message, sizeof message), 1) << c.what;
    EVP_MD_CTX_free(sign);
    EVP_MD_CTX* verify = EVP_MD_CTX_new();
    // Null in place of `library` selects the default context, so the check runs entirely on the
    // original's side.
    EXPECT_EQ(EVP_DigestVerifyInit_ex(verify, nullptr, edwards ? nullptr : "SHA256", nullptr,
                                      nullptr, pair.key.get(), nullptr),
              1);
    EXPECT_EQ(EVP_DigestVerify(verify, signature, length, message, sizeof message), 1) << c.what;
    EVP_MD_CTX_free(verify);
  }
  // The copies are destroyed at the end of each loop pass, before this point. They depend on the
  // library context, so none may outlive it, and the provider is unloaded before the context is
  // freed.
  OSSL_PROVIDER_unload(provider);
  OSSL_LIB_CTX_free(library);
}

}  // namespace
}  // namespace kelvane
