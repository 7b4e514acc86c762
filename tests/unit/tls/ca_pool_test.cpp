/*
 * Checks how PEM text becomes an OpenSSL trust store. Certificate authorities are generated at run
 * time, turned into PEM, mixed with noise and damaged blocks, and fed to addPemCertificates or
 * newCaStore. The results are judged from outside, by counting the store's certificates and by
 * verifying leaves signed by known and unknown authorities.
 */
#include "tls/ca_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls/test_certs.h"

namespace kelvane {
namespace {

struct Ca {
  EvpPkeyPtr key;
  X509Ptr cert;
};

Ca makeCa(const std::string& name) {
  Ca ca{makeTestEcKey(), nullptr};
  // The key stays beside its certificate because tests later sign leaves with it.
  ca.cert = makeTestCertificate(ca.key.get(), {.commonName = name, .isCa = true});
  return ca;
}

// Whether `leaf` verifies against the store (and only the store).
bool verifies(X509_STORE* store, X509* leaf) {
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // X509_verify_cert can return 0 or a negative value on failure, so only exactly 1 counts as
  // verified.
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  return ok;
}

size_t certificatesIn(X509_STORE* store) {
  // The get1 call returns a new stack holding its own references, so both the stack and its
  // elements are released below; the store keeps its own.
  STACK_OF(X509)* all = X509_STORE_get1_all_certs(store);
  size_t n = static_cast<size_t>(sk_X509_num(all));
  sk_X509_pop_free(all, X509_free);
  return n;
}

TEST(AddPemCertificates, AddsWhatParsesAndSkipsTheRest) {
  Ca first = makeCa("first");
  Ca second = makeCa("second");
  const std::string a = certificatePem(first.cert.get());
  const std::string b = certificatePem(second.cert.get());
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string key = pkcs8KeyPem(first.key.get());

  struct Case {
    const char* name;
    std::string pem;
    bool added;
    size_t count;
  } cases[] = {
      {"empty", "", false, 0},
      {"garbage", "not a certificate at all\n", false, 0},
      {"one", a, true, 1},
      {"two with noise between", a + "noise\n" + b, true, 2},
      {"one broken among good ones", broken + a + broken + b, true, 2},
      {"only broken", broken, false, 0},
      {"a key is not a certificate", key, false, 0},
      {"a key beside a certificate", key + a, true, 1},
      {"truncated base64 is skipped",
       a.substr(0, a.size() - 30) + "\n-----END CERTIFICATE-----\n" + b, true, 1},
      {"the same one twice", a + a, true, 1},
  };
  // The return value tells whether any certificate was usable, while the count tells how many
  // distinct ones are held: broken + a + broken + b gives true and 2, and a + a gives true and 1.
  // A new store per case keeps counts from adding up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509StorePtr store = newCaStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(addPemCertificates(store.get(), c.pem), c.added);
    EXPECT_EQ(certificatesIn(store.get()), c.count);
    // Skipped blocks must not leave entries in OpenSSL's per-thread error queue, where a later,
    // unrelated call could take them for its own failure.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

TEST(AddPemCertificates, AlreadyPresentStillCountsAsAdded) {
  Ca ca = makeCa("ca");
  const std::string pem = certificatePem(ca.cert.get());
  X509StorePtr store = newCaStore();
  ASSERT_TRUE(addPemCertificates(store.get(), pem));
  EXPECT_TRUE(addPemCertificates(store.get(), pem));
  EXPECT_EQ(certificatesIn(store.get()), 1u);
}

TEST(NewCaStore, HoldsEveryTextAndVerifiesTheirLeaves) {
  Ca first = makeCa("first");
  Ca second = makeCa("second");
  Ca stranger = makeCa("stranger");
  EvpPkeyPtr leafKey = makeTestEcKey();
  // Both leaves share one key and one common name, so the different verdicts below come from the
  // signer alone.
  X509Ptr leafOfSecond = makeTestCertificate(leafKey.get(), {.commonName = "leaf"},
                                             second.cert.get(), second.key.get());
  X509Ptr leafOfStranger = makeTestCertificate(leafKey.get(), {.commonName = "leaf"},
                                               stranger.cert.get(), stranger.key.get());

  const std::string a = certificatePem(first.cert.get());
  const std::string b = certificatePem(second.cert.get());
  std::vector<std::string_view> pems = {a, "junk", b};
  X509StorePtr store = newCaStore(pems);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(certificatesIn(store.get()), 2u);
  EXPECT_TRUE(verifies(store.get(), leafOfSecond.get()));
  EXPECT_FALSE(verifies(store.get(), leafOfStranger.get()));

  // Each call makes a store of its own.
  X509StorePtr empty = newCaStore();
  EXPECT_EQ(certificatesIn(empty.get()), 0u);
  EXPECT_FALSE(verifies(empty.get(), leafOfSecond.get()));
}

}  // namespace
}  // namespace kelvane
