#include "config/unknown_keys.h"

#include <gtest/gtest.h>

#include "config/preprocess.h"

namespace kelvane {
namespace {

TEST(UnknownKeys, NamesOnlyKeysThatMatchNoFieldInTheirRecord) {
  const struct {
    const char* json;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"user":"u","USER":"v","tunnels":[]})", {}},
      {R"({"usr":"u"})", {"usr"}},
      // An escaped key decodes before it is compared.
      {R"({"\u0075ser":"u","\u0078":1})", {"x"}},
      // The value of an unknown key is not looked into.
      {R"({"extra":{"nested":{"deeper":[1,{"a":2}]}},"group":""})", {"extra"}},
      {R"({"tunnels":[{"listen":{"certs":[{"cert":"c","kye":"k"}],"ca_pem":[{"cert":"a","pem":1}]}},)"
       R"({"connect":{"tls":true,"severname":"x"},"lisen":{}}]})",
       {"tunnels[0].listen.certs[0].kye", "tunnels[0].listen.ca_pem[0].pem",
        "tunnels[1].connect.severname", "tunnels[1].lisen"}},
      // A key of a record is no key of another: "tls" belongs to connect only.
      {R"({"tunnels":[{"listen":{"tls":true,"control":"x"}}],"control":"/s","drain-timeout":3})",
       {"tunnels[0].listen.tls", "tunnels[0].listen.control"}},
      {R"(null)", {}},
      {R"({"tunnels":null,"user":"a\"b","x":"}{"})", {"x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const UnknownKey& key : findUnknownKeys(c.json)) got.push_back(key.where);
    EXPECT_EQ(got, c.expected) << c.json;
  }
}

TEST(UnknownKeys, OffsetsLeadBackToTheLineTheKeyCameFrom) {
  const std::string file = "# comment\n{\n \"user\": \"u\",\n \"usr\": \"v\"\n}\n";
  std::vector<LineOrigin> origins;
  auto json = preprocessWithOrigins(file, "/etc/k.json", origins);
  ASSERT_TRUE(json);
  auto keys = findUnknownKeys(*json);
  ASSERT_EQ(keys.size(), 1u);
  const LineOrigin* origin = originOf(origins, keys[0].offset);
  ASSERT_NE(origin, nullptr);
  EXPECT_EQ(origin->line, 4);
  EXPECT_EQ(origin->path, "/etc/k.json");
  EXPECT_EQ(originOf(origins, 0)->line, 2);
}

}  // namespace
}  // namespace kelvane
