#include "observe/certificate_expiry.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tls/test_certs.h"

namespace kelvane {
namespace {

struct Made {
  std::string pem;
  int64_t notAfter = 0;  // as computed here, from the clock and the validity
  std::string serial;
};

Made make(const std::string& commonName, long validSeconds, EVP_PKEY* key) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  TestCertOptions options;
  options.commonName = commonName;
  options.validSeconds = validSeconds;
  X509Ptr cert = makeTestCertificate(key, options);
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  char* hex = BN_bn2hex(number);
  Made made{certificatePem(cert.get()), now + validSeconds, hex};
  OPENSSL_free(hex);
  BN_free(number);
  return made;
}

class CertificateExpiryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = makeTestEcKey().release(); }
  static void TearDownTestSuite() { EVP_PKEY_free(key_); }
  static EVP_PKEY* key_;
};
EVP_PKEY* CertificateExpiryTest::key_ = nullptr;

TEST_F(CertificateExpiryTest, GivesEachCertificateOfAPemTextItsNotAfter) {
  const Made leaf = make("leaf", 30 * 86400, key_);
  const Made issuer = make("Z\xC3\xBCrich \"CA\"", 400 * 86400, key_);
  const std::string text = "junk before\n" + leaf.pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n" +
                           "-----END PRIVATE KEY-----\n" + issuer.pem +
                           "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
  const auto found = certificateExpiries(text, "<t>", "served");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].tunnel, "<t>");
  EXPECT_EQ(found[0].role, "served");
  EXPECT_EQ(found[0].subject, "CN=leaf");
  EXPECT_EQ(found[0].serial, leaf.serial);
  // The clock may tick between making the certificate and reading the time.
  EXPECT_NEAR(static_cast<double>(found[0].notAfter), static_cast<double>(leaf.notAfter), 2);
  EXPECT_EQ(found[1].subject, "CN=Z\xC3\xBCrich \\\"CA\\\"");
  EXPECT_NEAR(static_cast<double>(found[1].notAfter), static_cast<double>(issuer.notAfter), 2);
}

TEST_F(CertificateExpiryTest, ReadsEveryRoleOfEveryTunnelAndShowsEachSeriesOnce) {
  const Made served = make("served", 86400, key_);
  const Made chainCa = make("chain ca", 2 * 86400, key_);
  const Made client = make("client", 3 * 86400, key_);
  const Made ca = make("ca", 4 * 86400, key_);
  const auto pair = [](const std::string& pem) {
    CertKeyPair p;
    p.CertPem = pem;
    return p;
  };
  const auto item = [](const std::string& pem) {
    CertItem i;
    i.CertPem = pem;
    return i;
  };
  Tunnel first;
  first.Listen.Addr = first.Connect.Addr = "127.0.0.1";
  first.Listen.Port = 1;
  first.Connect.Port = 2;
  first.Listen.Certs = std::vector<CertKeyPair>{pair(served.pem + chainCa.pem)};
  first.Listen.CADatas = std::vector<CertItem>{item(ca.pem)};
  first.Connect.Certs = std::vector<CertKeyPair>{pair(client.pem)};
  // The same CA trusted on both sides of the tunnel, twice on one: one series.
  first.Connect.CADatas = std::vector<CertItem>{item(ca.pem), item(ca.pem)};
  Tunnel second = first;
  second.Listen.Port = 3;
  second.Connect.Certs.reset();
  second.Connect.CADatas.reset();
  Config config;
  config.Tunnels = std::vector<Tunnel>{first, second};

  const auto found = certificateExpiries(config);
  struct Expected {
    std::string tunnel, role, subject;
    int64_t notAfter;
  };
  const Expected expected[] = {
      {first.Name(), "served", "CN=served", served.notAfter},
      {first.Name(), "served", "CN=chain ca", chainCa.notAfter},
      {first.Name(), "client", "CN=client", client.notAfter},
      {first.Name(), "ca", "CN=ca", ca.notAfter},
      {second.Name(), "served", "CN=served", served.notAfter},
      {second.Name(), "served", "CN=chain ca", chainCa.notAfter},
      {second.Name(), "ca", "CN=ca", ca.notAfter},
  };
  ASSERT_EQ(found.size(), std::size(expected));
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].tunnel, expected[i].tunnel) << i;
    EXPECT_EQ(found[i].role, expected[i].role) << i;
    EXPECT_EQ(found[i].subject, expected[i].subject) << i;
    EXPECT_NEAR(static_cast<double>(found[i].notAfter), static_cast<double>(expected[i].notAfter),
                2)
        << i;
  }
}

TEST_F(CertificateExpiryTest, AConfigurationWithoutCertificatesHasNone) {
  Config config;
  EXPECT_TRUE(certificateExpiries(config).empty());
  config.Tunnels = std::vector<Tunnel>{Tunnel{}};
  EXPECT_TRUE(certificateExpiries(config).empty());
  EXPECT_TRUE(certificateExpiries("no pem here", "<t>", "ca").empty());
}

}  // namespace
}  // namespace kelvane
