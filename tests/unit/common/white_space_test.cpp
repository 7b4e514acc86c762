/*
 * Checks both trimming functions on UTF-8 text: white space of one to three bytes goes from the
 * ends, while similar or incomplete byte sequences stay.
 */
#include "common/white_space.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(TrimWhiteSpace, RemovesAsciiAndUnicodeSpaces) {
  const char* spaces[] = {
      " ",
      "\t",
      "\n",
      "\r",
      "\v",
      "\f",
      "\xC2\x85",
      "\xC2\xA0",
      "\xE1\x9A\x80",
      "\xE2\x80\x80",
      "\xE2\x80\x85",
      "\xE2\x80\x8A",
      "\xE2\x80\xA8",
      "\xE2\x80\xA9",
      "\xE2\x80\xAF",
      "\xE2\x81\x9F",
      "\xE3\x80\x80",
  };
  for (const char* space : spaces) {
    const std::string s = space;
    // The blank inside "a b" must stay, and the doubled space in front shows that trimming repeats
    // until no space is left.
    EXPECT_EQ(trimWhiteSpace(s + s + "a b" + s), "a b") << s;
    EXPECT_EQ(trimRightWhiteSpace(s + "a" + s + s), s + "a") << s;
    EXPECT_EQ(trimWhiteSpace(s + s), "") << s;
  }
}

TEST(TrimWhiteSpace, KeepsLookalikesAndBrokenSequences) {
  const char* others[] = {
      "\xE2\x80\x8B",  // zero width space
      "\xE1\xA0\x8E",  // Mongolian vowel separator, no longer white space
      "\x1C",          // information separator
      "\xC2",          // truncated sequence
      "\xA0",          // continuation byte alone
      "\xE3\x80",      // truncated ideographic space
  };
  // The byte A0 ends the two-byte space C2 A0 but is no white space alone, so trimming byte by
  // byte would fail here.
  for (const char* other : others) {
    const std::string s = other;
    EXPECT_EQ(trimWhiteSpace(s + "a" + s), s + "a" + s) << s;
  }
}

}  // namespace
}  // namespace kelvane
