/*
 * Checks PEM reading and writing through pemDecode and pemEncode. Table tests feed text to the
 * decoder and compare the block's type, headers and bytes, along with the text left after it, or
 * expect no block where the text is malformed. Further tests feed that remaining text back in to
 * walk a chain of blocks, give the decoder input built to make its search expensive, and send
 * encoder output back through the decoder. Two helpers build long inputs and flatten a header list
 * into one comparable string.
 */
#include "tls/pem.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

std::string repeated(const std::string& text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Joins the headers in block order, so one string comparison checks names, values, order and count
// at once. No headers give an empty string.
std::string headerList(const PemBlock& block) {
  std::string out;
  for (const PemHeader& h : block.headers) out += "[" + h.name + "=" + h.value + "]";
  return out;
}

TEST(PemDecode, ReadsTypeHeadersDataAndRest) {
  struct Case {
    const char* name;
    std::string text;
    const char* type;
    const char* headers;
    // Held as std::string because decoded bytes may include zeros: AAEC decodes to 00 01 02, which
    // a C string would end at its first byte.
    std::string data;
    const char* rest;
  } cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", "X", "", "hello", ""},
      {"garbage before and text after",
       "junk\nmore: junk\n-----BEGIN A B-----\naGk=\n-----END A B-----\ntail", "A B", "", "hi",
       "tail"},
      {"crlf line breaks and blanks",
       "-----BEGIN X-----\r\n aGVs bG8=\t\r\n\r\n-----END X-----  \r\nz", "X", "", "hello", "z"},
      {"body split over lines", "-----BEGIN X-----\naGVs\nbG8g\nd29y\nbGQ=\n-----END X-----\n", "X",
       "", "hello world", ""},
      {"headers in order",
       "-----BEGIN K-----\nProc-Type: 4,ENCRYPTED\nDEK-Info:  AES-128-CBC,00FF \n\nAAEC\n-----END "
       "K-----\n",
       "K", "[Proc-Type=4,ENCRYPTED][DEK-Info=AES-128-CBC,00FF]", std::string("\x00\x01\x02", 3),
       ""},
      {"folded header", "-----BEGIN K-----\nA: one,\n  two\n\nAA==\n-----END K-----\n", "K",
       "[A=one,two]", std::string(1, '\0'), ""},
      {"empty body", "-----BEGIN E-----\n-----END E-----\n", "E", "", "", ""},
      {"end line without line break", "-----BEGIN X-----\nQQ==\n-----END X-----", "X", "", "A", ""},
      {"broken block skipped for a later one",
       "-----BEGIN X-----\nQQ=\n-----END X-----\n-----BEGIN Y-----\nQg==\n-----END Y-----\nr", "Y",
       "", "B", "r"},
      {"block without end skipped for a nested one",
       "-----BEGIN X-----\n-----BEGIN Y-----\nQg==\n-----END Y-----\n", "Y", "", "B", ""},
      {"sixteen header lines",
       "-----BEGIN K-----\nA: 1\n" + repeated(" 2\n", 15) + "\nQQ==\n-----END K-----\n", "K",
       "[A=1222222222222222]", "A", ""},
      {"a block found after a run of header-like begin lines",
       repeated("-----BEGIN a:b-----\n", 40) + "-----BEGIN X-----\nQQ==\n-----END X-----\n", "X",
       "", "A", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PemDecoded> decoded = pemDecode(c.text);
    // Stops the test at the first case without a block, since the lines below dereference the
    // optional.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->block.type, c.type);
    EXPECT_EQ(headerList(decoded->block), c.headers);
    EXPECT_EQ(decoded->block.data, c.data);
    EXPECT_EQ(decoded->rest, c.rest);
  }
}

// The last case is one header line, A: 1, plus sixteen folded lines, which makes one more than the
// sixteen lines in all that the test above accepts.
TEST(PemDecode, FindsNoBlockInMalformedText) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no begin line", "aGVsbG8=\n-----END X-----\n"},
      {"begin not at line start", " -----BEGIN X-----\nQQ==\n-----END X-----\n"},
      {"empty type", "-----BEGIN -----\nQQ==\n-----END -----\n"},
      {"no end line", "-----BEGIN X-----\nQQ==\n"},
      {"other end type", "-----BEGIN X-----\nQQ==\n-----END Y-----\n"},
      {"text after end dashes", "-----BEGIN X-----\nQQ==\n-----END X-----x\n"},
      {"truncated base64", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n"},
      {"bad base64 character", "-----BEGIN X-----\naGVs*G8=\n-----END X-----\n"},
      {"padding in the middle", "-----BEGIN X-----\nQQ==QQ==\n-----END X-----\n"},
      {"padding too early", "-----BEGIN X-----\nQ===\n-----END X-----\n"},
      {"header section not closed by a blank line",
       "-----BEGIN X-----\nA: b\nQQ==\n-----END X-----\n"},
      {"header section runs to the end", "-----BEGIN X-----\nA: b\n"},
      {"seventeen header lines",
       "-----BEGIN K-----\nA: 1\n" + repeated(" 2\n", 16) + "\nQQ==\n-----END K-----\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(pemDecode(c.text).has_value()) << c.name;
}

TEST(PemDecode, BeginLinesThatReadAsHeadersDoNotRescanTheText) {
  // Each of these BEGIN lines is also a header line of the one before; unbounded,
  // the search rescanned the rest of the text from each one and took hours.
  const std::string text = repeated("-----BEGIN a:b-----\n", 200000);
  EXPECT_FALSE(pemDecode(text).has_value());
  // The second text closes the header run with a blank line and adds 4 MiB of base64, but its end
  // line has one trailing dash instead of five, so no begin line finds its end. No time is
  // asserted; a search that rescans would show up as a run that does not finish.
  EXPECT_FALSE(pemDecode(repeated("-----BEGIN a:b-----\n", 100000) + "\n" +
                         repeated("QUFB", 1 << 20) + "\n-----END a:b-\n")
                   .has_value());
}

TEST(PemDecode, WalksSuccessiveBlocksThroughRest) {
  std::string text =
      "-----BEGIN A-----\nQQ==\n-----END A-----\nnoise\n"
      "-----BEGIN B-----\nQg==\n-----END B-----\n"
      "-----BEGIN C-----\nQw=\n-----END C-----\n";
  std::string types;
  // Views text, which must therefore outlive the loop.
  std::string_view rest = text;
  // Each pass continues after the END line of the block just read, so the noise line is skipped on
  // the second call. The third call finds only block C, whose Qw= is one character short of a
  // group of four, and that ends the loop.
  while (auto decoded = pemDecode(rest)) {
    types += decoded->block.type + ":" + decoded->block.data + " ";
    rest = decoded->rest;
  }
  EXPECT_EQ(types, "A:A B:B ");
}

TEST(PemEncode, WritesHeadersAndWrapsAt64) {
  // Lines hold 64 characters, which encode 48 bytes, so 49 bytes fill one line and leave a single
  // byte that becomes YQ==.
  PemBlock block{"T", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "X,00"}}, std::string(49, 'a')};
  EXPECT_EQ(pemEncode(block),
            "-----BEGIN T-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\n"
            "YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFh\nYQ==\n"
            "-----END T-----\n");
  // With neither headers nor data there is no blank separator and no body line.
  EXPECT_EQ(pemEncode(PemBlock{"E", {}, ""}), "-----BEGIN E-----\n-----END E-----\n");
}

TEST(PemEncode, RoundTripsEveryLength) {
  std::string data;
  // Data grows by one byte a pass, covering lengths 0 to 199: each padding case and the line ends
  // at 48, 96, 144 and 192 bytes.
  for (int i = 0; i < 200; ++i) {
    PemBlock block{"BYTES", {{"N", std::to_string(i)}}, data};
    std::string text = pemEncode(block);
    std::optional<PemDecoded> decoded = pemDecode(text);
    ASSERT_TRUE(decoded.has_value()) << i;
    EXPECT_EQ(decoded->block.data, data) << i;
    EXPECT_EQ(headerList(decoded->block), "[N=" + std::to_string(i) + "]");
    EXPECT_TRUE(decoded->rest.empty());
    // Added after the checks, so pass i works on i bytes. Stepping by the odd 37 keeps the bytes
    // distinct modulo 256, and i = 145 gives 5376, a zero byte, which must survive too.
    data.push_back(static_cast<char>(i * 37 + 11));
  }
}

TEST(PemBlock, HeaderLooksUpExactNameFirstMatch) {
  PemBlock block{"T", {{"DEK-Info", "first"}, {"DEK-Info", "second"}}, ""};
  // The lookup yields null for a name that does not match exactly, so the pointer is checked
  // before it is read.
  ASSERT_NE(block.header("DEK-Info"), nullptr);
  EXPECT_EQ(*block.header("DEK-Info"), "first");
  EXPECT_EQ(block.header("dek-info"), nullptr);
}

}  // namespace
}  // namespace kelvane
