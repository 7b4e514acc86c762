#include "config/load_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "cli/format.h"
#include "config/record_json.h"
#include "tls/key_pair.h"
#include "tls/test_certs.h"

namespace kelvane {
namespace {

// Expected messages are compared letter for letter, so a change to their wording has to be made
// here too.
constexpr const char* kWrong = "x509: decryption password incorrect";
constexpr const char* kNoCertificate = "tls: the certificate text holds no CERTIFICATE block";
constexpr const char* kLabel = "<127.0.0.1:8443 -> 127.0.0.1:9000>";
// The markers are right but the body is no certificate, so a PEM block is found and then fails to
// parse.
constexpr const char* kBrokenCert =
    "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";

// A relative name is joined to the directory of the configuration and cleaned. An absolute one is
// only trimmed: "/x//y/../a.pem" keeps its double slash and its parent step. A name of nothing but
// white space gives an empty result, not the directory.
TEST(ResolveFileName, TrimsThenJoinsRelativeNamesToTheConfigDirectory) {
  struct Case {
    const char* configPath;
    const char* name;
    const char* resolved;
  } cases[] = {
      {"/etc/kelvane/config.json", "certs/a.pem", "/etc/kelvane/certs/a.pem"},
      {"/etc/kelvane/config.json", "../a.pem", "/etc/a.pem"},
      {"kelvane.json", "./certs/a.pem", "certs/a.pem"},
      {"/etc/kelvane/config.json", " \tcerts/a.pem \r\n", "/etc/kelvane/certs/a.pem"},
      {"/etc/kelvane/config.json",
       "\xC2\xA0"
       "a.pem\xE3\x80\x80",
       "/etc/kelvane/a.pem"},
      {"/etc/kelvane/config.json", "/x//y/../a.pem", "/x//y/../a.pem"},
      {"/etc/kelvane/config.json", "  /x//a.pem ", "/x//a.pem"},
      {"/etc/kelvane/config.json", "a//b/./c.pem", "/etc/kelvane/a/b/c.pem"},
      {"/etc/kelvane/config.json", "../../../a.pem", "/a.pem"},
      {"conf/k.json", "a.pem", "conf/a.pem"},
      {"conf/k.json", "../../a.pem", "../a.pem"},
      {"/k.json", "a.pem", "/a.pem"},
      {"//etc//kelvane//k.json", "a.pem", "/etc/kelvane/a.pem"},
      {"/etc/kelvane/config.json", "", ""},
      {"/etc/kelvane/config.json", " \t\xE2\x80\xA8 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configPath) + " + [" + c.name + "]");
    EXPECT_EQ(resolveFileName(c.name, c.configPath), c.resolved);
  }
}

TEST(ResolveUnixAddress, JoinsRelativeSocketPathsToTheConfigDirectory) {
  struct Case {
    const char* configPath;
    const char* address;
    const char* resolved;
  } cases[] = {
      {"/etc/kelvane/config.json", "unix:run/a.sock", "unix:/etc/kelvane/run/a.sock"},
      {"/etc/kelvane/config.json", "unix:./a.sock", "unix:/etc/kelvane/a.sock"},
      {"/etc/kelvane/config.json", "unix:../a.sock", "unix:/etc/a.sock"},
      {"/etc/kelvane/config.json", "unix:a//b/../c.sock", "unix:/etc/kelvane/a/c.sock"},
      {"/k.json", "unix:a.sock", "unix:/a.sock"},
      {"/etc/kelvane/config.json", "unix: a.sock", "unix:/etc/kelvane/ a.sock"},  // as written
      {"/etc/kelvane/config.json", "unix:/run//a.sock", "unix:/run//a.sock"},     // absolute
      {"/etc/kelvane/config.json", "unix:", "unix:"},  // left for the listener to refuse
      {"/etc/kelvane/config.json", "127.0.0.1", "127.0.0.1"},
      {"/etc/kelvane/config.json", "", ""},
      {"/etc/kelvane/config.json", "localhost", "localhost"},
      {"/etc/kelvane/config.json", "UNIX:a.sock", "UNIX:a.sock"},  // a host name, not a socket
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configPath) + " + [" + c.address + "]");
    EXPECT_EQ(resolveUnixAddress(c.address, c.configPath), c.resolved);
  }
}

// Writes `text` to `path`, failing the test when it cannot.
void writeFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A failed ASSERT leaves only this function, so the caller runs on without the file; the failure
  // is still recorded.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty, since an empty text matches everywhere and the loop
  // would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Whether `pass` undoes the legacy encryption of `keyPem` to valid block padding.
// Only the last block, chained on the one before it, decides that.
bool paddingValid(const std::string& keyPem, const std::string& pass) {
  // The BIO reads the string in place without copying it, so keyPem has to outlive it.
  BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // PEM_read_bio leaves the body encrypted and hands back the headers as text. It allocates all
  // three results, which are copied into strings and then freed with OPENSSL_free.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
  std::string headers(header);
  std::string body(reinterpret_cast<char*>(data), static_cast<size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // The header reads "DEK-Info: AES-256-CBC,<IV in hex>"; 10 is the length of "DEK-Info: ", so
  // start is at the cipher name and comma ends it.
  size_t start = headers.find("DEK-Info: ") + 10;
  size_t comma = headers.find(',', start);
  const EVP_CIPHER* cipher = EVP_get_cipherbyname(headers.substr(start, comma - start).c_str());
  if (cipher == nullptr) return false;
  size_t block = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
  std::vector<unsigned char> iv(static_cast<size_t>(EVP_CIPHER_get_iv_length(cipher)));
  // Two hex digits make one byte of the IV: byte 0 is at comma + 1, byte 1 at comma + 3, and so
  // on.
  for (size_t i = 0; i < iv.size(); ++i)
    iv[i] =
        static_cast<unsigned char>(std::stoi(headers.substr(comma + 1 + 2 * i, 2), nullptr, 16));
  // With fewer than two blocks there is no block ahead of the last one to chain on.
  if (body.size() < 2 * block) return false;
  // In CBC a block is decrypted with the cipher text of the block before it as its IV. For AES,
  // with blocks of 16 bytes, `last` points at the final 32 bytes: the first 16 serve as IV, the
  // other 16 are decrypted.
  const auto* last = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 2 * block);
  unsigned char key[EVP_MAX_KEY_LENGTH];
  // Legacy PEM encryption derives its key with one round of MD5 over the pass phrase, salted with
  // the first eight bytes of the header's IV. That is why the IV is needed here although the
  // decryption below uses another one.
  EVP_BytesToKey(cipher, EVP_md5(), iv.data(),
                 reinterpret_cast<const unsigned char*>(pass.empty() ? "" : pass.data()),
                 static_cast<int>(pass.size()), 1, key, nullptr);
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  unsigned char out[2 * EVP_MAX_BLOCK_LENGTH];
  int n = 0;
  // With padding on, the update step holds the last block back and the final step checks it. That
  // step succeeds only when the block ends in n bytes of value n, with n from 1 to the block size.
  return EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key, last) == 1 &&
         EVP_DecryptUpdate(ctx.get(), out, &n, last + block, static_cast<int>(block)) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + n, &n) == 1;
}

// The wrong pass phrases the tests try.
const std::vector<std::string> kWrongTries = {"",           "wrong",     "wrong 1", "wrong 2",
                                              "configured", "not empty", "x"};

// A legacy encrypted key under which none of kWrongTries leaves valid padding by
// chance (a fresh IV each try), so that the padding check itself refuses each.
std::string encryptedKey(EVP_PKEY* key, const char* cipher, const std::string& pass) {
  // Each of the seven wrong phrases has a chance of about 1 in 256, so some 97 of 100 keys pass at
  // the first attempt, and twenty failures in a row point to a real fault.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string pem = traditionalKeyPem(key, cipher, pass);
    bool clean = true;
    // The right pass phrase may itself be in the list, as "" is for key-empty.pem. Its padding is
    // valid by design and must not rule the key out.
    for (const std::string& wrong : kWrongTries)
      clean = clean && (wrong == pass || !paddingValid(pem, wrong));
    if (clean) return pem;
  }
  // ASSERT macros return without a value and cannot be used in a function that returns a string,
  // so the failure is recorded and an empty key returned.
  ADD_FAILURE() << "no clean encryption of the test key";
  return "";
}

// A pass phrase other than the right one that leaves valid padding (about one in
// 256 does), found by counting.
std::string chancePassphrase(const std::string& keyPem) {
  // At 1 in 256 a hit is expected within a few hundred tries; the limit only keeps the loop
  // finite. An empty result means that none was found, which the caller has to check.
  for (int i = 0; i < 100000; ++i) {
    std::string pass = "chance " + std::to_string(i);
    if (paddingValid(keyPem, pass)) return pass;
  }
  return "";
}

// The certificate and key files of the tests, made once in a private directory;
// every configuration names them relative to "DIR/kelvane.json".
class LoadFilesTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because making keys and encrypting them for
  // every test would be repeated work. Tests must therefore leave the files as they are.
  static void SetUpTestSuite() {
    // mkdtemp replaces the X letters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/kelvane-load-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = new std::string(dir);
    // One key lies behind cert.pem and all the key files, so each of them fits the certificate
    // once it is decrypted. The CA has a key of its own.
    EvpPkeyPtr key = makeTestEcKey();
    X509Ptr cert = makeTestCertificate(key.get());
    EvpPkeyPtr caKey = makeTestEcKey();
    X509Ptr ca = makeTestCertificate(caKey.get(), {.commonName = "ca", .isCa = true});
    // Kept apart from the list as well, since the test of chance padding searches for a pass
    // phrase that suits this very text.
    aesKey_ = new std::string(encryptedKey(key.get(), "AES-256-CBC", "right"));
    files_ = new std::vector<std::pair<std::string, std::string>>{
        {"cert.pem", certificatePem(cert.get())},
        {"key.pem", pkcs8KeyPem(key.get())},
        {"key-aes.pem", *aesKey_},
        {"key-des.pem", encryptedKey(key.get(), "DES-CBC", "right")},
        {"key-empty.pem", encryptedKey(key.get(), "AES-128-CBC", "")},
        {"key-blanks.pem", encryptedKey(key.get(), "AES-128-CBC", " right ")},
        {"key-p8.pem", encryptedPkcs8KeyPem(key.get(), "right")},
        {"ca.pem", certificatePem(ca.get())},
        {"mixed-ca.pem", certificatePem(ca.get()) + kBrokenCert},
        {"broken-ca.pem", kBrokenCert},
        {"key-only.pem", pkcs8KeyPem(key.get())},
    };
    // missing.pem, nokey.pem and similar names in the tests are absent from this list, which is
    // what makes their reads fail.
    for (const auto& [name, text] : *files_) writeFile(*dir_ + "/" + name, text);
  }

  static void TearDownTestSuite() {
    // rmdir removes only an empty directory, so the files have to go first.
    for (const auto& [name, text] : *files_) unlink((*dir_ + "/" + name).c_str());
    rmdir(dir_->c_str());
    delete files_;
    delete aesKey_;
    delete dir_;
  }

  static const std::string& fileText(const std::string& name) {
    for (const auto& [n, text] : *files_)
      if (n == name) return text;
    // A static string, so that the returned reference stays valid for a name that is not in the
    // list; such a name gives an empty text.
    static const std::string none;
    return none;
  }

  static std::string configPath() { return *dir_ + "/kelvane.json"; }

  // "$D" stands for the directory of the files.
  static std::string inDir(const std::string& text) { return replaceAll(text, "$D", *dir_); }

  static Config decoded(const std::string& json) {
    Config config;
    Status status = decodeConfig(json, config);
    EXPECT_TRUE(status.has_value()) << status.error().text() << "\n" << json;
    return config;
  }

  // One tunnel 127.0.0.1:8443 -> 127.0.0.1:9000 with the given members added to
  // its two sides.
  static std::string tunnel(const std::string& listen, const std::string& connect = "",
                            int port = 8443) {
    // The comma is added only when there are further members, so an empty argument still gives
    // valid JSON.
    return R"({"listen":{"address":"127.0.0.1","port":)" + std::to_string(port) +
           (listen.empty() ? "" : "," + listen) +
           R"(},"connect":{"address":"127.0.0.1","port":9000)" +
           (connect.empty() ? "" : "," + connect) + "}}";
  }

  static std::string config(const std::vector<std::string>& tunnels) {
    std::string json = R"({"tunnels":[)";
    for (size_t i = 0; i < tunnels.size(); ++i) json += (i ? "," : "") + tunnels[i];
    return json + "]}";
  }

  // Runs the core with recording hooks. Each warning becomes "warn: MESSAGE" or
  // "warn: MESSAGE | ERROR", each prompt "ask: PROMPT", answered from `answers`
  // in turn; a prompt beyond them fails the test.
  bool load(Config& config, std::deque<PasswordAnswer> answers = {}) {
    events_.clear();
    LoadHooks hooks;
    hooks.warn = [&](std::string_view format, std::span<const FormatArg> args, const Error* error) {
      events_.push_back("warn: " + formatMessage(format, args) +
                        (error ? " | " + error->text() : ""));
    };
    hooks.askPassphrase = [&](const std::string& prompt) {
      events_.push_back("ask: " + prompt);
      if (answers.empty()) {
        ADD_FAILURE() << "unexpected prompt " << prompt;
        return PasswordAnswer{"", std::unexpected(Error("no more answers"))};
      }
      PasswordAnswer next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    return loadFilesCore(config, configPath(), hooks);
  }

  // Compares events; an expected line ending in "*" matches any line with that prefix.
  void expectEvents(const std::vector<std::string>& expected) {
    // Stops here when the counts differ, because the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(events_.size(), expected.size()) << testing::PrintToString(events_);
    for (size_t i = 0; i < expected.size(); ++i) {
      // Expected lines are written with $D, as the name of the directory is not known until the
      // suite runs.
      std::string want = inDir(expected[i]);
      if (want.ends_with("*")) {
        want.pop_back();
        EXPECT_TRUE(events_[i].starts_with(want)) << events_[i] << "\nwanted prefix " << want;
      } else {
        EXPECT_EQ(events_[i], want);
      }
    }
  }

  // Static pointers, filled in SetUpTestSuite and deleted in TearDownTestSuite: gtest makes a new
  // fixture object for each test, so plain members could not carry the files from one test to the
  // next.
  static std::string* dir_;
  static std::string* aesKey_;
  static std::vector<std::pair<std::string, std::string>>* files_;
  std::vector<std::string> events_;
};

std::string* LoadFilesTest::dir_;
std::string* LoadFilesTest::aesKey_;
std::vector<std::pair<std::string, std::string>>* LoadFilesTest::files_;

PasswordAnswer answer(const std::string& text) { return {text, {}}; }
PasswordAnswer failedPrompt() {
  return {"typed", std::unexpected(Error("password: end of input"))};
}

// A failed read does not end the work on an entry: the build is still tried with the empty text
// and gives a second warning. Within a tunnel the order is the CA check, the listen entries, the
// listen CA files, then the same files of the connect side.
TEST_F(LoadFilesTest, ReportsEachSituationInOrder) {
  const std::string good = R"({"cert":"cert.pem","key":"key.pem"})";
  struct Case {
    const char* name;
    std::string json;
    // In these cases a load is ok exactly when it records no event.
    bool ok;
    // Read warnings show the resolved path and load warnings the name as written: " missing.pem"
    // appears first as "$D/missing.pem", then with its leading blank.
    std::vector<std::string> events;
  } cases[] = {
      {"no tunnels", R"({"tunnels":[]})", true, {}},
      {"null tunnels", R"({"tunnels":null})", true, {}},
      {"a good entry and a good CA file",
       config({tunnel(R"("certs":[)" + good + R"(],"client-auth":"required","ca":["ca.pem"])")}),
       true,
       {}},
      {"missing certificate file: the read, then the build",
       config({tunnel(R"("certs":[{"cert":" missing.pem","key":"key.pem"}])")}),
       false,
       {"warn: Failed to read server certificate file: $D/missing.pem. | open $D/missing.pem: "
        "No such file or directory",
        std::string("warn: Failed to load server certificate:  missing.pem. | ") + kNoCertificate}},
      {"missing key file",
       config({tunnel(R"("certs":[{"cert":"cert.pem","key":"nokey.pem"}])")}),
       false,
       {"warn: Failed to read server private key file: $D/nokey.pem. | open $D/nokey.pem: No "
        "such file or directory",
        "warn: Failed to load server certificate: cert.pem. | tls: the key text holds no PEM "
        "block"}},
      {"empty names, with the entry index",
       config({tunnel(R"("certs":[)" + good + R"(,{"cert":"","key":" \t"}])")}),
       false,
       {std::string("warn: The server certificate file is required: 0:") + kLabel + " - 1.",
        std::string("warn: The server private file is required: 0:") + kLabel + " - 1.",
        std::string("warn: Failed to load server certificate: . | ") + kNoCertificate}},
      {"the CA check comes before the entries",
       config({tunnel(R"("certs":[{"cert":"missing.pem","key":"key.pem"}],"client-auth":"any")")}),
       false,
       {std::string("warn: The CA certificate is required to validate client certificates: 0:") +
            kLabel + ".",
        "warn: Failed to read server certificate file: $D/missing.pem.*",
        "warn: Failed to load server certificate: missing.pem.*"}},
      {"a plain listen side naming CA files still reads them",
       config({tunnel(R"("ca":["ca.pem","missing-ca.pem","key-only.pem","broken-ca.pem"])")}),
       false,
       {"warn: Failed to read CA certificate file: $D/missing-ca.pem. | open $D/missing-ca.pem: "
        "No such file or directory",
        "warn: Falied to load CA certificate file: $D/key-only.pem.",
        "warn: Falied to load CA certificate file: $D/broken-ca.pem."}},
      {"a blank CA name is read as the empty name",
       config({tunnel(R"("ca":["  "])")}),
       false,
       {"warn: Failed to read CA certificate file: . | open : No such file or directory"}},
      {"listen side, then its CA files, then the connect side, then its CA files",
       config({tunnel(R"("certs":[{"cert":"nocert.pem","key":"key.pem"}],"ca":["noca.pem"])",
                      R"("tls":true,"certs":[{"cert":"","key":""}],"ca":["noca2.pem"])")}),
       false,
       {"warn: Failed to read server certificate file: $D/nocert.pem.*",
        "warn: Failed to load server certificate: nocert.pem.*",
        "warn: Failed to read CA certificate file: $D/noca.pem.*",
        std::string("warn: The client certificate file is required: 0:") + kLabel + " - 0.",
        std::string("warn: The client private file is required: 0:") + kLabel + " - 0.",
        "warn: Failed to load client certificate: . | *",
        "warn: Failed to read CA certificate file: $D/noca2.pem.*"}},
      {"the connect side's read failures",
       config({tunnel("", R"("tls":true,"certs":[{"cert":"nocert.pem","key":"nokey.pem"}])")}),
       false,
       {"warn: Failed to read client certificate file: $D/nocert.pem.*",
        "warn: Failed to read client private key file: $D/nokey.pem.*",
        "warn: Failed to load client certificate: nocert.pem.*"}},
      {"with tls false nothing of the connect side is looked at",
       config({tunnel("", R"("tls":false,"certs":[{"cert":"","key":"nokey.pem"}],"ca":["x"])")}),
       true,
       {}},
      {"an encrypted PKCS #8 key fails without a prompt",
       config({tunnel(R"("certs":[{"cert":"cert.pem","key":"key-p8.pem"}])")}),
       false,
       {"warn: Failed to load server certificate: cert.pem. | tls: the private key does not "
        "parse: *"}},
      {"an unencrypted key ignores the pass phrase",
       config({tunnel(R"("certs":[{"cert":"cert.pem","key":"key.pem","passphrase":"x"}])")}),
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config loaded = decoded(c.json);
    EXPECT_EQ(load(loaded), c.ok);
    expectEvents(c.events);
  }
}

// "required", "any" and "optional" need a CA file, whatever their case and surrounding white
// space; "request", "none" and an empty policy do not. Without a certificate entry the listen side
// is plain, and even "required" passes.
TEST_F(LoadFilesTest, CaCheckLowerCasesAndTrimsTheClientAuthPolicy) {
  struct Case {
    std::string clientAuth;
    bool certs;
    bool ca;
    bool warned;
  } cases[] = {
      {" Required ", true, false, true},
      {"REQUIRED", true, false, true},
      {"\xE3\x80\x80"
       "Any\xC2\xA0",
       true, false, true},
      {"optional", true, false, true},
      {"request", true, false, false},
      {"", true, false, false},
      {"none", true, false, false},
      {"required", false, false, false},
      {"required", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.clientAuth + "] certs " + std::to_string(c.certs) + " ca " +
                 std::to_string(c.ca));
    std::string listen = R"("client-auth":")" + c.clientAuth + R"(")";
    if (c.certs) listen += R"(,"certs":[{"cert":"cert.pem","key":"key.pem"}])";
    if (c.ca) listen += R"(,"ca":["ca.pem"])";
    Config loaded = decoded(config({tunnel(listen)}));
    // The certificate, key and CA files used here are good, so a failed load can come only from
    // the missing CA list.
    EXPECT_EQ(load(loaded), !c.warned);
    if (c.warned)
      expectEvents({std::string("warn: The CA certificate is required to validate client "
                                "certificates: 0:") +
                    kLabel + "."});
    else
      expectEvents({});
  }
}

TEST_F(LoadFilesTest, StoresResolvedNamesAndWholeTexts) {
  Config loaded = decoded(config({tunnel(
      R"("certs":[{"cert":" cert.pem ","key":"./key.pem","cert_pem":"stale","key_pem":"stale"},)"
      R"({"cert":"missing.pem","key":"","key_pem":"kept"}],)"
      R"("ca":["mixed-ca.pem"," ca.pem","nothing.pem"],)"
      R"("ca_pem":[{"cert":"old","cert_pem":"old"}])")}));
  // missing.pem, the empty key name and nothing.pem each make the load fail, yet what was read
  // before and after them is still stored.
  EXPECT_FALSE(load(loaded));
  const TCPListen& listen = (*loaded.Tunnels)[0].Listen;
  const CertKeyPair& good = (*listen.Certs)[0];
  // The blanks around the name and the "./" are gone, and the "stale" texts have given way to
  // those of the files.
  EXPECT_EQ(good.CertFile, *dir_ + "/cert.pem");
  EXPECT_EQ(good.KeyFile, *dir_ + "/key.pem");
  EXPECT_EQ(good.CertPem, fileText("cert.pem"));
  EXPECT_EQ(good.KeyPem, fileText("key.pem"));
  // A failed read stores the resolved name and an empty text; an empty name stores nothing.
  const CertKeyPair& bad = (*listen.Certs)[1];
  EXPECT_EQ(bad.CertFile, *dir_ + "/missing.pem");
  EXPECT_EQ(bad.CertPem, "");
  // An empty name is not resolved to the directory, and no read takes place, so the text that came
  // with the configuration stays.
  EXPECT_EQ(bad.KeyFile, "");
  EXPECT_EQ(bad.KeyPem, "kept");
  ASSERT_TRUE(listen.CACerts.has_value());
  // The list of names keeps an entry for nothing.pem although its read failed; the list of texts
  // below has none. The two lists can therefore differ in length and must not be matched by index.
  EXPECT_EQ(*listen.CACerts, (std::vector<std::string>{*dir_ + "/mixed-ca.pem", *dir_ + "/ca.pem",
                                                       *dir_ + "/nothing.pem"}));
  // A CA file with a broken certificate beside a good one is kept whole.
  ASSERT_TRUE(listen.CADatas.has_value());
  // Built anew from the names: the "old" item of the configuration is gone.
  EXPECT_EQ(*listen.CADatas,
            (std::vector<CertItem>{{*dir_ + "/mixed-ca.pem", fileText("mixed-ca.pem")},
                                   {*dir_ + "/ca.pem", fileText("ca.pem")}}));
}

TEST_F(LoadFilesTest, RebuildsCaPemFromCaAndWritesAnEmptyListNotNull) {
  const std::string stale = R"("ca_pem":[{"cert":"old.pem","cert_pem":"old"}])";
  // Three sides are loaded and lose the stale item: both of the first tunnel, one with an empty
  // "ca" and one with none, and the listen side of the second. The fourth side has tls off and
  // keeps it.
  Config loaded = decoded(config({tunnel(R"("ca":[],)" + stale, R"("tls":true,)" + stale),
                                  tunnel(stale, R"("tls":false,)" + stale, 8444)}));
  // A copy, not a reference, since load() changes the configuration in place.
  const TCPConnect readConnect = (*loaded.Tunnels)[1].Connect;
  EXPECT_TRUE(load(loaded));
  expectEvents({});
  for (int side = 0; side < 3; ++side) {
    // Side 0 is the listen side of the first tunnel, side 1 its connect side, and side 2 the
    // listen side of the second tunnel.
    const Tunnel& t = (*loaded.Tunnels)[side == 2 ? 1 : 0];
    const OptionalList<CertItem>& items = side == 1 ? t.Connect.CADatas : t.Listen.CADatas;
    SCOPED_TRACE(side);
    // An empty list and an absent one are different values: the first is written as [], the second
    // as null.
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());
  }
  // With "tls" false the connect side keeps what the file said, "ca_pem" included.
  EXPECT_EQ((*loaded.Tunnels)[1].Connect, readConnect);
  Result<std::string> json = encodeConfig(loaded, "");
  ASSERT_TRUE(json.has_value()) << json.error().text();
  EXPECT_EQ(replaceAll(*json, "\n", "").find("\"ca_pem\": null"), std::string::npos) << *json;
  size_t emptyLists = 0;
  for (size_t at = json->find("\"ca_pem\": []"); at != std::string::npos;
       at = json->find("\"ca_pem\": []", at + 1))
    ++emptyLists;
  // Three for the sides checked above; the connect side with tls off still holds its old item and
  // so is not counted.
  EXPECT_EQ(emptyLists, 3u) << *json;
}

TEST_F(LoadFilesTest, TlsFalseLeavesTheConnectSideExactlyAsRead) {
  // Each member here would change if the side were processed: the blanks in the names would go,
  // the missing file would empty "cert_pem", and the null "ca_pem" would become an empty list.
  Config loaded = decoded(
      config({tunnel("", R"("tls":false,"certs":[{"cert":" missing.pem ","key":"","cert_pem":"x",)"
                         R"("passphrase":" p "}],"ca":[" nowhere.pem"],"ca_pem":null)")}));
  // Taken before the load, as the values to compare with must be those decoded from the text.
  const Config read = loaded;
  EXPECT_TRUE(load(loaded));
  expectEvents({});
  EXPECT_EQ((*loaded.Tunnels)[0].Connect, (*read.Tunnels)[0].Connect);
  // Null stays null here, where a side that is loaded gets an empty list.
  EXPECT_FALSE((*loaded.Tunnels)[0].Connect.CADatas.has_value());
}

struct PromptCase {
  const char* name;
  std::string key;
  std::string passphrase;  // as configured
  // One for each prompt the load is expected to make, so an empty list means that it must not ask
  // at all.
  std::vector<PasswordAnswer> answers;
  bool ok;
  std::string stored;      // the pass phrase afterwards
  std::string error = {};  // of the load warning, when not ok
};

// The configured pass phrase comes first, then at most two prompts. A failed prompt uses up one of
// the two and leaves the stored phrase alone, while a typed answer replaces it even when it is
// wrong: after "wrong 1" and "wrong 2" the second one is stored.
TEST_F(LoadFilesTest, AsksAtMostTwiceAndStoresEachAnswer) {
  PromptCase cases[] = {
      {"right at the first prompt", "key-aes.pem", "", {answer("right")}, true, "right"},
      {"right at the second prompt",
       "key-aes.pem",
       "",
       {answer("wrong"), answer("right")},
       true,
       "right"},
      {"DES needs the legacy provider", "key-des.pem", "x", {answer("right")}, true, "right"},
      {"two wrong answers, the last one kept",
       "key-aes.pem",
       "",
       {answer("wrong 1"), answer("wrong 2")},
       false,
       "wrong 2",
       kWrong},
      {"failed prompts change nothing",
       "key-aes.pem",
       "configured",
       {failedPrompt(), failedPrompt()},
       false,
       "configured",
       kWrong},
      {"a failed prompt, then the right answer",
       "key-aes.pem",
       "configured",
       {failedPrompt(), answer("right")},
       true,
       "right"},
      {"an empty answer is an answer", "key-empty.pem", "not empty", {answer("")}, true, ""},
      {"a configured pass phrase is used with its blanks",
       "key-blanks.pem",
       " right ",
       {},
       true,
       " right "},
      {"the right one configured", "key-aes.pem", "right", {}, true, "right"},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config loaded = decoded(config({tunnel(R"("certs":[{"cert":"cert.pem","key":")" + c.key +
                                           R"(","passphrase":")" + c.passphrase + R"("}])")}));
    std::deque<PasswordAnswer> answers(c.answers.begin(), c.answers.end());
    EXPECT_EQ(load(loaded, answers), c.ok);
    // The number of prompts has to match exactly: one too few makes the event lists differ in
    // length, one too many is caught by the prompt hook.
    std::vector<std::string> expected(c.answers.size(), "ask: Enter " + c.key + " pass phrase: ");
    if (!c.ok)
      expected.push_back("warn: Failed to load server certificate: cert.pem. | " + c.error);
    expectEvents(expected);
    // The stored phrase matters beyond this load, as the key text is kept encrypted and needs it
    // again.
    EXPECT_EQ((*(*loaded.Tunnels)[0].Listen.Certs)[0].Passphrase, c.stored);
  }
}

// Prompts and load warnings repeat the names with their blanks, their tab and "./", so that users
// find them in their own text. The resolved path goes into the configuration only.
TEST_F(LoadFilesTest, PromptAndLoadWarningNameTheEntryAsWritten) {
  Config loaded = decoded(config(
      {tunnel("", R"("tls":true,"certs":[{"cert":" ./cert.pem ","key":" key-aes.pem\t"}])")}));
  EXPECT_FALSE(load(loaded, {failedPrompt(), failedPrompt()}));
  expectEvents(
      {"ask: Enter  key-aes.pem\t pass phrase: ", "ask: Enter  key-aes.pem\t pass phrase: ",
       std::string("warn: Failed to load client certificate:  ./cert.pem . | ") + kWrong});
  EXPECT_EQ((*(*loaded.Tunnels)[0].Connect.Certs)[0].KeyFile, *dir_ + "/key-aes.pem");
}

TEST_F(LoadFilesTest, ChanceValidPaddingStillAsksAgain) {
  const std::string chance = chancePassphrase(*aesKey_);
  // An empty phrase would make the cases below test something else, so the test ends here when the
  // search found none.
  ASSERT_NE(chance, "") << "no pass phrase with valid padding found";
  // Checks the helper itself: if it refused the right phrase too, its verdict on the others would
  // mean nothing.
  ASSERT_TRUE(paddingValid(*aesKey_, "right"));
  // The padding fits but the decrypted bytes are no key. The error must still be that of a wrong
  // pass phrase and not a parse error, or the load would have no reason to ask again.
  EXPECT_EQ(X509KeyPair(fileText("cert.pem"), *aesKey_, chance).error().text(), kWrong);
  // Configured, and typed at the first prompt: either way the user is asked on.
  Config configured = decoded(config({tunnel(
      R"("certs":[{"cert":"cert.pem","key":"key-aes.pem","passphrase":")" + chance + R"("}])")}));
  // The chance phrase was the configured one, so both prompts are still left and the first is
  // answered correctly.
  EXPECT_TRUE(load(configured, {answer("right")}));
  expectEvents({"ask: Enter key-aes.pem pass phrase: "});
  EXPECT_EQ((*(*configured.Tunnels)[0].Listen.Certs)[0].Passphrase, "right");

  Config typed = decoded(config({tunnel(R"("certs":[{"cert":"cert.pem","key":"key-aes.pem"}])")}));
  // Here the chance phrase uses up the first prompt, and the second has to follow.
  EXPECT_TRUE(load(typed, {answer(chance), answer("right")}));
  expectEvents({"ask: Enter key-aes.pem pass phrase: ", "ask: Enter key-aes.pem pass phrase: "});
  EXPECT_EQ((*(*typed.Tunnels)[0].Listen.Certs)[0].Passphrase, "right");
}

// The first tunnel loads, the second fails in its second entry, and the third would both warn and
// prompt if it were reached. A failing tunnel is still worked through to its CA files, so its
// problems are reported together.
TEST_F(LoadFilesTest, StopsAfterTheFirstTunnelThatFails) {
  const std::string entry = R"("certs":[{"cert":"cert.pem","key":"key-aes.pem"}])";
  Config loaded = decoded(config({
      tunnel(entry + R"(,"ca":["ca.pem"])", "", 8441),
      tunnel(R"("certs":[{"cert":"cert.pem","key":"key.pem"},{"cert":" ","key":"key.pem"}],)"
             R"("ca":["broken-ca.pem"])",
             "", 8442),
      tunnel(R"("certs":[{"cert":"missing.pem","key":"key-aes.pem"}],"ca":["ca.pem"])", "", 8443),
  }));
  const Tunnel third = (*loaded.Tunnels)[2];
  // A single answer is enough, as only the first tunnel may ask; a prompt for the third would fail
  // the test.
  EXPECT_FALSE(load(loaded, {answer("right")}));
  expectEvents({"ask: Enter key-aes.pem pass phrase: ",
                "warn: The server certificate file is required: 1:<127.0.0.1:8442 -> "
                "127.0.0.1:9000> - 1.",
                std::string("warn: Failed to load server certificate:  . | ") + kNoCertificate,
                "warn: Falied to load CA certificate file: $D/broken-ca.pem."});
  const Tunnel& first = (*loaded.Tunnels)[0];
  EXPECT_EQ((*first.Listen.Certs)[0].Passphrase, "right");
  // The stored text is the file as it was, still encrypted, with the pass phrase beside it.
  EXPECT_EQ((*first.Listen.Certs)[0].KeyPem, fileText("key-aes.pem"));
  ASSERT_TRUE(first.Listen.CADatas.has_value());
  EXPECT_EQ(first.Listen.CADatas->size(), 1u);
  // What the failing tunnel had loaded before its bad entry is not taken back.
  EXPECT_EQ((*(*loaded.Tunnels)[1].Listen.Certs)[0].CertPem, fileText("cert.pem"));
  // Compares the whole tunnel, so even a name resolved without reading its file would show.
  EXPECT_EQ((*loaded.Tunnels)[2], third);
}

}  // namespace
}  // namespace kelvane
