#include "config/show_config.h"

#include <gtest/gtest.h>

#include "config/record_json.h"

namespace kelvane {
namespace {

Config decoded(const std::string& text) {
  Config config;
  Status status = decodeConfig(text, config);
  EXPECT_TRUE(status.has_value()) << status.error().text();
  return config;
}

TEST(ShowConfig, MasksEveryNonBlankPassphraseByteForByte) {
  Config c = decoded(R"({"tunnels":[{"listen":{"certs":[{"passphrase":" abc "},)"
                     R"({"passphrase":"   "},{"passphrase":""}]},)"
                     R"("connect":{"tls":false,"certs":[{"passphrase":"\u00e9t\u00e9"}]}}]})");
  EXPECT_TRUE(hasPassphrases(c));
  maskPassphrases(c);
  const auto& listen = *(*c.Tunnels)[0].Listen.Certs;
  EXPECT_EQ(listen[0].Passphrase, "*****");
  EXPECT_EQ(listen[1].Passphrase, "   ");
  EXPECT_EQ(listen[2].Passphrase, "");
  EXPECT_EQ((*(*c.Tunnels)[0].Connect.Certs)[0].Passphrase, "*****");  // é is two bytes
}

TEST(ShowConfig, BlankPassphrasesNeedNoRoot) {
  EXPECT_FALSE(
      hasPassphrases(decoded(R"({"tunnels":[{"listen":{"certs":[{"passphrase":" \t"}]}}]})")));
  EXPECT_FALSE(hasPassphrases(decoded(R"({"tunnels":null})")));
}

TEST(ShowConfig, MonoRenderingFillsAbsentListsAndDropsLoadedTexts) {
  Config c =
      decoded(R"({"user":"u","tunnels":[{"listen":{"port":1,"ca_pem":[{"cert":"x"}],"certs":[]},)"
              R"("connect":{"address":"a&b","certs":null,"custom":"x"}}]})");
  fillAbsentLists(c);
  std::string text = renderConfig(c, "/etc/k.json", true);
  EXPECT_EQ(text,
            "Configuration file: /etc/k.json\n"
            "{\n"
            "    \"user\": \"u\",\n"
            "    \"group\": \"\",\n"
            "    \"tunnels\": [\n"
            "        {\n"
            "            \"listen\": {\n"
            "                \"address\": \"\",\n"
            "                \"port\": 1,\n"
            "                \"certs\": [],\n"
            "                \"client-auth\": \"\",\n"
            "                \"client-verify\": \"\",\n"
            "                \"ca\": [],\n"
            "                \"custom\": \"\"\n"
            "            },\n"
            "            \"connect\": {\n"
            "                \"address\": \"a&b\",\n"
            "                \"port\": 0,\n"
            "                \"timeout\": 0,\n"
            "                \"tls\": false,\n"
            "                \"server-name\": \"\",\n"
            "                \"certs\": [],\n"
            "                \"server-verify\": \"\",\n"
            "                \"ca\": [],\n"
            "                \"custom\": \"x\"\n"
            "            }\n"
            "        }\n"
            "    ]\n"
            "}\n");
}

TEST(ShowConfig, WithoutTunnelsShowsNull) {
  Config c = decoded("{}");
  // Only lists inside tunnels are filled; an absent tunnels list itself stays null.
  fillAbsentLists(c);
  EXPECT_NE(renderConfig(c, "k", true).find("    \"tunnels\": null\n}\n"), std::string::npos);
}

TEST(ShowConfig, ColouredHeaderAndNoEscapesInMono) {
  Config c = decoded("{}");
  // Label and path are separate coloured pieces, each with its own reset, and the line feed
  // follows the last reset.
  EXPECT_TRUE(renderConfig(c, "/p", false)
                  .starts_with("\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m/p\x1b[0m\n"));
  // Searches the whole output, so the JSON part must be free of escapes as well as the header.
  EXPECT_EQ(renderConfig(c, "/p", true).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kelvane
