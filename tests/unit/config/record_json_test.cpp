#include "config/record_json.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

Config decoded(const std::string& text) {
  Config config;
  Status status = decodeConfig(text, config);
  EXPECT_TRUE(status.has_value()) << text << ": " << status.error().text();
  return config;
}

TEST(DecodeConfig, KeysMatchExactlyThenIgnoringCase) {
  // USER, Listen and PORT reach their fields although the encoder writes these names in lower
  // case.
  Config c = decoded(R"({"USER":"a","tunnels":[{"Listen":{"PORT":443,"adress":"x"}}]})");
  EXPECT_EQ(c.User, "a");
  ASSERT_TRUE(c.Tunnels);
  EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 443);
  EXPECT_EQ((*c.Tunnels)[0].Listen.Addr, "");  // misspelled key ignored
}

TEST(DecodeConfig, RepeatedKeysDecodeOverEarlierValuesAndMergeRecords) {
  Config c = decoded(R"({"user":"a","user":"b","tunnels":[{"listen":{"port":1}}],)"
                     R"("tunnels":[{"listen":{"address":"h"}},{"connect":{"tls":true}}]})");
  EXPECT_EQ(c.User, "b");
  ASSERT_EQ(c.Tunnels->size(), 2u);
  EXPECT_EQ((*c.Tunnels)[0].Listen.Port, 1);
  EXPECT_EQ((*c.Tunnels)[0].Listen.Addr, "h");
  EXPECT_TRUE((*c.Tunnels)[1].Connect.ConnectTLS);
}

TEST(DecodeConfig, NullKeepsScalarsAndRecordsAndClearsLists) {
  // The second tunnels list meets values that are already set: port stays 5, certs goes from one
  // item to absent, and ca, which the second list leaves out, keeps its x.
  Config c = decoded(
      R"({"user":"a","user":null,"tunnels":[{"listen":{"port":5,"certs":[{}],"ca":["x"]}}],)"
      R"("tunnels":[{"listen":{"port":null,"certs":null},"connect":null}]})");
  EXPECT_EQ(c.User, "a");
  const Tunnel& t = (*c.Tunnels)[0];
  EXPECT_EQ(t.Listen.Port, 5);
  EXPECT_FALSE(t.Listen.Certs);
  ASSERT_TRUE(t.Listen.CACerts);
  EXPECT_EQ(t.Listen.CACerts->at(0), "x");
  // null in place of the whole object is accepted too, and Tunnels stays absent.
  Config empty = decoded("null");
  EXPECT_FALSE(empty.Tunnels);
}

TEST(DecodeConfig, RejectsWhatTheRecordsCannotHold) {
  const char* bad[] = {
      "",
      "   ",
      "[]",
      "\"text\"",
      "42",
      "{} {}",
      "{}x",
      R"({"tunnels":[{"listen":{"port":"443"}}]})",
      R"({"tunnels":[{"listen":{"port":443.0}}]})",
      R"({"tunnels":[{"listen":{"port":4e2}}]})",
      R"({"tunnels":[{"listen":{"port":2147483648}}]})",
      R"({"tunnels":[{"listen":{"port":-2147483649}}]})",
      R"({"tunnels":[{"connect":{"tls":1}}]})",
      R"({"tunnels":[{"connect":{"tls":"true"}}]})",
      R"({"user":5})",
      R"({"tunnels":{}})",
      R"({"tunnels":[5]})",
      R"({"tunnels":[{"listen":[]}]})",
      R"({"user":"a",})",
  };
  for (const char* text : bad) {
    Config config;
    EXPECT_FALSE(decodeConfig(text, config).has_value()) << text;
  }
}

TEST(DecodeConfig, TypeErrorsNameTheValueAndWhereItWent) {
  const struct {
    const char* port;
    const char* value;
  } cases[] = {
      {"-2147483649", "number -2147483649"},
      {"2147483648", "number 2147483648"},
      {"4e2", "number 4e2"},
      {R"("443")", "string"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"tunnels":[{"listen":{"port":)") + c.port + "}}]}";
    Config config;
    Status status = decodeConfig(text, config);
    ASSERT_FALSE(status.has_value()) << text;
    const std::string start = std::string("json: cannot decode ") + c.value + " into ";
    EXPECT_EQ(status.error().text().rfind(start, 0), 0u) << status.error().text();
    EXPECT_NE(status.error().text().find(" of type "), std::string::npos) << status.error().text();
  }
}

TEST(DecodeConfig, IntegerBoundsAndNesting) {
  Config c =
      decoded(R"({"tunnels":[{"listen":{"port":-2147483648},"connect":{"port":2147483647}}]})");
  EXPECT_EQ((*c.Tunnels)[0].Listen.Port, INT32_MIN);
  EXPECT_EQ((*c.Tunnels)[0].Connect.Port, INT32_MAX);
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  Config config;
  Status status = decodeConfig(deep, config);
  ASSERT_FALSE(status.has_value());
  EXPECT_NE(status.error().text().find("nesting"), std::string::npos);
}

TEST(EncodeConfig, WritesEveryFieldInOrderWithEscapes) {
  Config c;
  c.User = "u<>&\"\\\n\r\t\x01\x7f\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9";
  Tunnel t;
  t.Listen.Certs.emplace();
  c.Tunnels = std::vector<Tunnel>{t};
  auto text = encodeConfig(c, " ");
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      "{\n"
      " \"user\": \"u\\u003c\\u003e\\u0026\\\"\\\\\\n\\r\\t\\u0001\x7f\\u2028\\u2029\xc3\xa9\",\n"
      " \"group\": \"\",\n"
      " \"tunnels\": [\n"
      "  {\n"
      "   \"listen\": {\n"
      "    \"address\": \"\",\n"
      "    \"port\": 0,\n"
      "    \"certs\": [],\n"
      "    \"client-auth\": \"\",\n"
      "    \"client-verify\": \"\",\n"
      "    \"ca\": null,\n"
      "    \"ca_pem\": null,\n"
      "    \"custom\": \"\"\n"
      "   },\n"
      "   \"connect\": {\n"
      "    \"address\": \"\",\n"
      "    \"port\": 0,\n"
      "    \"timeout\": 0,\n"
      "    \"tls\": false,\n"
      "    \"server-name\": \"\",\n"
      "    \"certs\": null,\n"
      "    \"server-verify\": \"\",\n"
      "    \"ca\": null,\n"
      "    \"ca_pem\": null,\n"
      "    \"custom\": \"\"\n"
      "   }\n"
      "  }\n"
      " ]\n"
      "}");
}

TEST(EncodeConfig, RoundTripsThroughDecoding) {
  Config c;
  c.User = "nobody";
  Tunnel t;
  t.Listen.Addr = "::1";
  t.Listen.Port = 8443;
  t.Listen.Certs =
      std::vector<CertKeyPair>{{"/c.pem", "/k.pem", "-----BEGIN X-----\nAA==\n", "k", "  pass  "}};
  t.Listen.CADatas = std::vector<CertItem>{{"/ca.pem", "pem\n"}};
  t.Connect.Timeout = -3;
  t.Connect.ConnectTLS = true;
  c.Tunnels = std::vector<Tunnel>{t, Tunnel{}};
  auto text = encodeConfig(c, "    ");
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  Config back;
  ASSERT_TRUE(decodeConfig(*text, back).has_value());
  EXPECT_EQ(back, c);
}

TEST(EncodeConfig, RefusesTextThatIsNotUtf8AndNamesTheField) {
  Config c;
  Tunnel t;
  t.Listen.Certs = std::vector<CertKeyPair>{CertKeyPair{}};
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, but the text ends right after it.
  t.Listen.Certs->at(0).Passphrase = "caf\xe9";  // Latin-1
  c.Tunnels = std::vector<Tunnel>{t};
  auto text = encodeConfig(c, " ");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().text().find("tunnels[0].listen.certs[0].passphrase"), std::string::npos);
  // configString does not refuse such text; it passes the byte through unchanged.
  EXPECT_NE(configString(c).find("passphrase:caf\xe9"), std::string::npos);
}

TEST(ExtensionSettings, StayUnwrittenUntilSetThenRoundTripInPlace) {
  // A file without them writes exactly what it wrote before they existed.
  Config plain = decoded(R"({"user":"u","tunnels":[{"listen":{"port":1},"connect":{"port":2}}]})");
  auto before = encodeConfig(plain, " ");
  ASSERT_TRUE(before);
  for (const char* key :
       {"handshake", "idle", "max-", "keepalive", "log-", "metrics", "proxy", "ticket", "unix"}) {
    EXPECT_EQ(before->find(key), std::string::npos) << key;
    EXPECT_EQ(configString(plain).find(key), std::string::npos) << key;
    EXPECT_EQ(encodeConfigForDisplay(plain).find(key), std::string::npos) << key;
  }

  Config set =
      decoded(R"({"LOG-CONNECTIONS":true,"metrics":"[::1]:9100","tunnels":[{"listen":{"port":1,)"
              R"("handshake-timeout":0,"Idle-Timeout":300,"max-connections":5,"keepalive":30},)"
              R"("connect":{"port":2,"keepalive":15}}]})");
  const Tunnel& t = (*set.Tunnels)[0];
  EXPECT_EQ(t.Listen.HandshakeTimeout.value, 0);
  EXPECT_EQ(t.Listen.IdleTimeout.value, 300);
  EXPECT_EQ(t.Listen.MaxConnections.value, 5);
  EXPECT_EQ(t.Listen.Keepalive.value, 30);
  EXPECT_EQ(t.Connect.Keepalive.value, 15);
  EXPECT_EQ(set.LogConnections.value, true);
  EXPECT_EQ(set.Metrics.value, "[::1]:9100");
  auto text = encodeConfig(set, " ");
  ASSERT_TRUE(text);
  // After the members of the first set, in field order.
  EXPECT_LT(text->find("\"custom\""), text->find("\"handshake-timeout\": 0"));
  EXPECT_LT(text->find("\"handshake-timeout\""), text->find("\"keepalive\": 30"));
  EXPECT_LT(text->find("\"tunnels\""), text->find("\"log-connections\": true"));
  Config back;
  ASSERT_TRUE(decodeConfig(*text, back).has_value());
  EXPECT_EQ(back, set);
  // null keeps what an earlier key set, as it does for every scalar.
  Config kept = decoded(R"({"log-connections":false,"log-connections":null,)"
                        R"("tunnels":[{"listen":{"idle-timeout":9,"idle-timeout":null}}]})");
  EXPECT_EQ(kept.LogConnections.value, false);
  EXPECT_EQ((*kept.Tunnels)[0].Listen.IdleTimeout.value, 9);
}

TEST(ExtensionSettings, ProxyTicketAndUnixKeysRoundTripAfterTheOthers) {
  Config set =
      decoded(R"({"tunnels":[{"listen":{"port":1,"keepalive":3,"Proxy-Protocol":"any",)"
              R"("ticket-keys":"t.key","ticket_keys_data":"a2V5\n","unix-mode":"0660"},)"
              R"("connect":{"port":2,"proxy-protocol":"v2","proxy-protocol-tlvs":true}}]})");
  const Tunnel& t = (*set.Tunnels)[0];
  EXPECT_EQ(t.Listen.ProxyProtocol.value, "any");
  EXPECT_EQ(t.Listen.TicketKeys.value, "t.key");
  EXPECT_EQ(t.Listen.UnixMode.value, "0660");
  EXPECT_EQ(t.Connect.ProxyProtocol.value, "v2");
  EXPECT_EQ(t.Connect.ProxyProtocolTlvs.value, true);
  auto text = encodeConfig(set, " ");
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"keepalive\": 3"), text->find("\"proxy-protocol\": \"any\""));
  EXPECT_LT(text->find("\"ticket_keys_data\""), text->find("\"unix-mode\": \"0660\""));
  // The keys travel in the hand-off and never show.
  EXPECT_EQ(encodeConfigForDisplay(set).find("ticket_keys_data"), std::string::npos);
  EXPECT_NE(encodeConfigForDisplay(set).find("\"ticket-keys\": \"t.key\""), std::string::npos);
  EXPECT_LT(text->find("\"proxy-protocol\": \"v2\""), text->find("\"proxy-protocol-tlvs\": true"));
  Config back;
  ASSERT_TRUE(decodeConfig(*text, back).has_value());
  EXPECT_EQ(back, set);
}

TEST(ExtensionSettings, WrongTypesAndValuesOutOfRangeNameTheKey) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"log-connections":"yes"})",
       "json: cannot decode string into log-connections of type bool"},
      {R"({"metrics":9100})", "json: cannot decode number 9100 into metrics of type string"},
      {R"({"tunnels":[{"listen":{"idle-timeout":"60"}}]})",
       "json: cannot decode string into tunnels[0].listen.idle-timeout of type int32"},
      {R"({"tunnels":[{"listen":{"idle-timeout":0}}]})",
       "json: tunnels[0].listen.idle-timeout is 0, not from 1 to 86400"},
      {R"({"tunnels":[{"listen":{"handshake-timeout":-1}}]})",
       "json: tunnels[0].listen.handshake-timeout is -1, not from 0 to 86400"},
      {R"({"tunnels":[{"listen":{"handshake-timeout":86401}}]})",
       "json: tunnels[0].listen.handshake-timeout is 86401, not from 0 to 86400"},
      {R"({"tunnels":[{"listen":{"max-connections":0}}]})",
       "json: tunnels[0].listen.max-connections is 0, not from 1 to 16777216"},
      {R"({"tunnels":[{"connect":{"keepalive":-5}}]})",
       "json: tunnels[0].connect.keepalive is -5, not from 1 to 86400"},
      {R"({"tunnels":[{"connect":{"keepalive":1.5}}]})",
       "json: cannot decode number 1.5 into tunnels[0].connect.keepalive of type int32"},
      {R"({"tunnels":[{"listen":{"proxy-protocol":2}}]})",
       "json: cannot decode number 2 into tunnels[0].listen.proxy-protocol of type string"},
      {R"({"tunnels":[{"connect":{"proxy-protocol-tlvs":"yes"}}]})",
       "json: cannot decode string into tunnels[0].connect.proxy-protocol-tlvs of type bool"},
      {R"({"tunnels":[{"listen":{"dial-after-handshake":1}}]})",
       "json: cannot decode number 1 into tunnels[0].listen.dial-after-handshake of type bool"},
  };
  for (const auto& c : cases) {
    Config config;
    Status status = decodeConfig(c.text, config);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST(ExtensionSettings, DialAfterHandshakeIsWrittenOnlyWhenSet) {
  Config plain = decoded(R"({"tunnels":[{"listen":{"port":1}}]})");
  EXPECT_FALSE((*plain.Tunnels)[0].Listen.DialAfterHandshake.has_value());
  auto before = encodeConfig(plain, " ");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->find("dial"), std::string::npos);
  EXPECT_EQ(encodeConfigForDisplay(plain).find("dial"), std::string::npos);

  Config set = decoded(R"({"tunnels":[{"listen":{"port":1,"unix-mode":"0600",)"
                       R"("Dial-After-Handshake":false,"dial-after-handshake":true}}]})");
  EXPECT_EQ((*set.Tunnels)[0].Listen.DialAfterHandshake.value, true);
  auto text = encodeConfig(set, " ");
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"unix-mode\""), text->find("\"dial-after-handshake\": true"));
  EXPECT_NE(encodeConfigForDisplay(set).find("\"dial-after-handshake\": true"), std::string::npos);
  Config back;
  ASSERT_TRUE(decodeConfig(*text, back).has_value());
  EXPECT_EQ(back, set);
}

TEST(ExtensionSettings, ControlAndDrainTimeoutDecodeAfterTheOthers) {
  Config plain = decoded(R"({"tunnels":[]})");
  EXPECT_FALSE(plain.Control.has_value());
  EXPECT_EQ(plain.DrainTimeout.value_or(kDefaultDrainTimeout), 300);
  auto before = encodeConfig(plain, " ");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->find("control"), std::string::npos);
  EXPECT_EQ(before->find("drain"), std::string::npos);
  EXPECT_EQ(encodeConfigForDisplay(plain).find("drain"), std::string::npos);

  Config set = decoded(R"({"Drain-Timeout":5,"CONTROL":"/run/k/c.sock","metrics":":1"})");
  EXPECT_EQ(set.Control.value, "/run/k/c.sock");
  EXPECT_EQ(set.DrainTimeout.value, 5);
  auto text = encodeConfig(set, " ");
  ASSERT_TRUE(text);
  EXPECT_LT(text->find("\"metrics\""), text->find("\"control\": \"/run/k/c.sock\""));
  EXPECT_LT(text->find("\"control\""), text->find("\"drain-timeout\": 5"));
  Config back;
  ASSERT_TRUE(decodeConfig(*text, back).has_value());
  EXPECT_EQ(back, set);

  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"control":1})", "json: cannot decode number 1 into control of type string"},
      {R"({"drain-timeout":0})", "json: drain-timeout is 0, not from 1 to 86400"},
      {R"({"drain-timeout":"9"})", "json: cannot decode string into drain-timeout of type int32"},
  };
  for (const auto& c : cases) {
    Config config;
    Status status = decodeConfig(c.text, config);
    ASSERT_FALSE(status.has_value()) << c.text;
    EXPECT_EQ(status.error().text(), c.error);
  }
}

TEST(TunnelName, JoinsBothSidesIntoTheLabel) {
  Tunnel t;
  t.Listen.Port = 8443;
  t.Connect.Addr = "10.0.0.5";
  t.Connect.Port = 443;
  EXPECT_EQ(t.Name(), "<:8443 -> 10.0.0.5:443>");
  t.Listen.Addr = "0.0.0.0";
  t.Connect.Addr = "db.local";
  t.Connect.Port = 5432;
  EXPECT_EQ(t.Name(), "<0.0.0.0:8443 -> db.local:5432>");
  // A Unix socket shows its path alone.
  t.Connect.Addr = "unix:/run/app.sock";
  EXPECT_EQ(t.Name(), "<0.0.0.0:8443 -> unix:/run/app.sock>");
}

}  // namespace
}  // namespace kelvane
