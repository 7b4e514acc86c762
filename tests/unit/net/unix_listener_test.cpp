#include "net/unix_listener.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(UnixSocketMode, ReadsThreeOrFourOctalDigitsOnly) {
  const struct {
    const char* text;
    int mode;  // -1: refused
  } cases[] = {
      {"0660", 0660}, {"660", 0660}, {"0777", 0777}, {"000", 0},    {"0600", 0600},
      {"1777", -1},   {"0888", -1},  {"66", -1},     {"06600", -1}, {"", -1},
      {"rw-", -1},    {" 660", -1},  {"0x1ff", -1},
  };
  for (const auto& c : cases) {
    auto mode = unixSocketMode(c.text);
    if (c.mode < 0) {
      ASSERT_FALSE(mode) << c.text;
      EXPECT_NE(mode.error().text().find("not an octal mode"), std::string::npos);
    } else {
      ASSERT_TRUE(mode) << c.text;
      EXPECT_EQ(*mode, static_cast<mode_t>(c.mode)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kelvane
