/*
 * Compares the help text and the version banner with exact strings, escape sequences and blanks
 * included. usageText takes the directory of the command or nothing; with nothing it describes the
 * place of kelvane.json in words instead of by path.
 */
#include "cli/usage.h"

#include <gtest/gtest.h>

#include "cli/banner.h"

namespace kelvane {
namespace {

TEST(Usage, OptionTokens) {
  EXPECT_EQ(option("--mono", ""), "\x1b[31m--mono\x1b[0m");
  EXPECT_EQ(option("--config", "CONFIG_FILE"),
            "\x1b[31m--config\x1b[0m\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>");
}

TEST(Usage, ParagraphShowsTheDirectoryTwiceVerbatimOrTheFallback) {
  // The %s in the directory would be altered if the path were ever used as a format.
  std::string text = usageText(std::string("/opt/100%s"));
  const std::string item =
      "      - \x1b[38;5;27m/opt/100%s/kelvane.json\x1b[0m\n"
      "        (directory where the command is located)\n";
  size_t first = text.find(item);
  ASSERT_NE(first, std::string::npos);
  // Searching from one past the first match finds a second copy, not the same one again.
  EXPECT_NE(text.find(item, first + 1), std::string::npos);

  std::string fallback = usageText(std::nullopt);
  EXPECT_EQ(fallback.find("(directory where"), std::string::npos);
  EXPECT_NE(fallback.find("      - \x1b[38;5;27mkelvane.json\x1b[0m in the directory where the "
                          "command is located\n"),
            std::string::npos);
}

TEST(Usage, FormsAndTheSixSpaceException) {
  std::string text = usageText(std::nullopt);
  EXPECT_TRUE(text.starts_with("\x1b[1mUsage:\x1b[0m\n\n\x1b[1m1. \x1b[0;34;1mkelvane\x1b[0m "));
  EXPECT_NE(text.find("\x1b[1m3. \x1b[0;34;1mkelvane\x1b[0m \x1b[31m--help\x1b[0m\n\n"),
            std::string::npos);
  EXPECT_NE(text.find("   \x1b[31m--version\x1b[0m\n      Display version information.\n\n"),
            std::string::npos);
  // The description of --mono is indented by five blanks, that of --version above by six.
  EXPECT_TRUE(text.ends_with("   \x1b[31m--mono\x1b[0m\n     Disable to colorize the output.\n\n"));
}

TEST(Banner, MonoAndColour) {
  EXPECT_EQ(versionBanner(true, 6137), "\nKelvane (version 1.1, build 6137)\n");
  EXPECT_EQ(versionBanner(false, 6137),
            "\n\x1b[38;5;13;1mKelvane \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, build "
            "\x1b[38;5;33m6137\x1b[0m)\n");
}

}  // namespace
}  // namespace kelvane
