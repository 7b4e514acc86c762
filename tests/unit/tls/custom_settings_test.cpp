#include "tls/custom_settings.h"

#include <gtest/gtest.h>

#include <set>

#include "common/white_space.h"

namespace kelvane {
namespace {

// This helper and those after it start from default settings and change only what they are given,
// so that an equality check covers the untouched fields too.
TlsSettings withMin(uint16_t v) {
  TlsSettings s;
  s.minVersion = v;
  return s;
}

TlsSettings withMax(uint16_t v) {
  TlsSettings s;
  s.maxVersion = v;
  return s;
}

TlsSettings withSuites(std::vector<uint16_t> ids) {
  TlsSettings s;
  s.cipherSuites = std::move(ids);
  return s;
}

TlsSettings withCurves(std::vector<uint16_t> ids) {
  TlsSettings s;
  s.curvePreferences = std::move(ids);
  return s;
}

TlsSettings withProtos(std::vector<std::string> names) {
  TlsSettings s;
  s.nextProtos = std::move(names);
  return s;
}

// Both switches are set at once because a switch the text leaves out must compare equal to false.
TlsSettings withSwitches(bool tickets, bool sizing) {
  TlsSettings s;
  s.sessionTicketsDisabled = tickets;
  s.dynamicRecordSizingDisabled = sizing;
  return s;
}

TEST(ApplyCustom, AppliesValidEntries) {
  TlsSettings both;
  both.minVersion = 0x0301;
  both.maxVersion = 0x0304;
  struct Case {
    std::string text;
    TlsSettings expected;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {";;;", {}},
      {"no colon here; neither here", {}},
      {"minversion: tls1.2", withMin(0x0303)},
      {" MinVersion :TLS1.2 ", withMin(0x0303)},
      {"MINVERSION:tLs1.2", withMin(0x0303)},
      {"maxversion: ssl3.0", withMax(0x0300)},
      {"maxversion: TLS1.1", withMax(0x0302)},
      {"minversion:tls1.0;maxversion:tls1.3", both},
      {"minversion: tls1.1; minversion: tls1.3", withMin(0x0304)},
      {"junk;minversion:tls1.2;", withMin(0x0303)},
      // No-break space, ideographic space and em space are white space too.
      {"\u00A0minversion\u3000: tls1.2\u2003", withMin(0x0303)},
      // U+0130 and the Kelvin sign lower-case to ASCII "i" and "k".
      {"m\u0130nversion: tls1.2", withMin(0x0303)},
      {"sessiontic\u212Aetsdisabled: true", withSwitches(true, false)},
      {"ciphersuites: RSA-AES_128_CBC_SHA, ecdhe_rsa-aes_256_gcm_sha384 ,rsa-aes_128_cbc_sha",
       withSuites({0x002F, 0xC030, 0x002F})},
      {"ciphersuites: rsa-rc4_128_sha", withSuites({0x0005})},
      {"ciphersuites: rsa-aes_128_cbc_sha; CipherSuites: ecdhe_ecdsa-chacha20_poly1305_sha256",
       withSuites({0xCCA9})},
      {"curvepreferences: X25519, p256,P521", withCurves({29, 23, 25})},
      {"curvepreferences: p384,p384", withCurves({24, 24})},
      {"curvepreferences: p256; curvepreferences: p384", withCurves({24})},
      {"nextprotos: h2, HTTP/1.1 ,,", withProtos({"h2", "HTTP/1.1", "", ""})},
      {"nextprotos:", withProtos({""})},
      {"nextprotos: a:b", withProtos({"a:b"})},
      {"sessionticketsdisabled: true", withSwitches(true, false)},
      {"sessionticketsdisabled:false", withSwitches(false, false)},
      {"dynamicrecordsizingdisabled: true ", withSwitches(false, true)},
      {"sessionticketsdisabled: true; sessionticketsdisabled: false", withSwitches(false, false)},
  };
  for (const auto& c : cases) {
    TlsSettings settings;
    EXPECT_TRUE(applyCustom(c.text, settings).has_value()) << c.text;
    EXPECT_EQ(settings, c.expected) << c.text;
  }
}

TEST(ApplyCustom, FailsAtFirstInvalidEntryKeepingEarlierOnes) {
  struct Case {
    std::string text;
    std::string error;
    TlsSettings after;
  } cases[] = {
      {"minversion: tls12", R"(Invalid custom setting: "minVersion: tls12")", {}},
      {"minversion: TLS 1.2", R"(Invalid custom setting: "minVersion: TLS 1.2")", {}},
      {"MaxVersion: 1.2", R"(Invalid custom setting: "maxVersion: 1.2")", {}},
      {"minversion:", R"(Invalid custom setting: "minVersion: ")", {}},
      {"ciphersuites: RSA-AES_128_CBC_SHA, Bogus-Suite ",
       R"(Invalid custom setting: "cipherSuites: bogus-suite")",
       {}},
      {"ciphersuites: rsa-aes_128_cbc_sha,", R"(Invalid custom setting: "cipherSuites: ")", {}},
      {"ciphersuites:", R"(Invalid custom setting: "cipherSuites: ")", {}},
      {"ciphersuites: TLS_AES_128_GCM_SHA256",
       R"(Invalid custom setting: "cipherSuites: tls_aes_128_gcm_sha256")",
       {}},
      {"ciphersuites: \u00C0BC", "Invalid custom setting: \"cipherSuites: \u00E0bc\"", {}},
      {"ciphersuites: \xFF", "Invalid custom setting: \"cipherSuites: \uFFFD\"", {}},
      {"curvepreferences: X25519, P-256",
       R"(Invalid custom setting: "CurvePreferences: P-256")",
       {}},
      {"curvepreferences: p256,", R"(Invalid custom setting: "CurvePreferences: ")", {}},
      {"curvepreferences: \u00C9", "Invalid custom setting: \"CurvePreferences: \u00C9\"", {}},
      {"sessionticketsdisabled: True",
       R"(Invalid custom setting: "SessionTicketsDisabled: True")",
       {}},
      {"sessionticketsdisabled: yes",
       R"(Invalid custom setting: "SessionTicketsDisabled: yes")",
       {}},
      {"dynamicrecordsizingdisabled: FALSE",
       R"(Invalid custom setting: "DynamicRecordSizingDisabled: FALSE")",
       {}},
      {"dynamicrecordsizingdisabled:",
       R"(Invalid custom setting: "DynamicRecordSizingDisabled: ")",
       {}},
      {"Foo: bar", R"(Unknown custom setting: "foo")", {}},
      {": tls1.2", R"(Unknown custom setting: "")", {}},
      {"\u00A0: tls1.2", R"(Unknown custom setting: "")", {}},
      {"  MIN VERSION : tls1.2", R"(Unknown custom setting: "min version")", {}},
      {"\u00C9CLAIR: x", "Unknown custom setting: \"\u00E9clair\"", {}},
      // Simple mappings: a final capital sigma still becomes U+03C3.
      {"\u03A3\u0395\u039B\u0391\u03A3: x",
       "Unknown custom setting: \"\u03C3\u03B5\u03BB\u03B1\u03C3\"",
       {}},
      {"\xC3: x", "Unknown custom setting: \"\uFFFD\"", {}},
      {"minversion: tls1.2; bogus: 1; maxversion: tls1.3", R"(Unknown custom setting: "bogus")",
       withMin(0x0303)},
      {"ciphersuites: rsa-aes_128_cbc_sha; ciphersuites: rsa-aes_256_cbc_sha, nope",
       R"(Invalid custom setting: "cipherSuites: nope")", withSuites({0x002F})},
      {"curvepreferences: p521; curvepreferences: x25519, p1",
       R"(Invalid custom setting: "CurvePreferences: p1")", withCurves({25})},
  };
  for (const auto& c : cases) {
    TlsSettings settings;
    auto error = applyCustom(c.text, settings);
    ASSERT_FALSE(error.has_value()) << c.text;
    EXPECT_EQ(error.error().text(), c.error) << c.text;
    EXPECT_EQ(settings, c.after) << c.text;
  }
}

TEST(ApplyCustom, LeavesFieldsItDoesNotNameAlone) {
  TlsSettings settings;
  settings.minVersion = 0x0302;
  settings.nextProtos = std::vector<std::string>{"h2"};
  ASSERT_TRUE(applyCustom("maxversion: tls1.3", settings).has_value());
  EXPECT_EQ(settings.minVersion, 0x0302);
  EXPECT_EQ(settings.maxVersion, 0x0304);
  EXPECT_EQ(settings.nextProtos, std::vector<std::string>{"h2"});
}

TEST(CipherSuiteNames, HoldsTwentyTwoDistinctPreTls13Suites) {
  // Sets drop duplicates, so a size of 22 for both shows that no name and no id occurs twice.
  std::set<std::string_view> names;
  std::set<uint16_t> ids;
  for (const auto& entry : cipherSuiteNames) {
    names.insert(entry.name);
    ids.insert(entry.id);
    // TLS 1.3 suite ids have the high byte 0x13, as in 0x1301; an id such as 0xC030 gives 0xC0
    // here and passes.
    EXPECT_NE(entry.id >> 8, 0x13) << entry.name;
    EXPECT_EQ(findCipherSuite(entry.name), entry.id);
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(ids.size(), 22u);
  // The lookup is case-sensitive and the table is lower-case for this name, so callers that accept
  // capitals have to lower-case the text first.
  EXPECT_EQ(findCipherSuite("RSA-AES_128_CBC_SHA"), std::nullopt);
}

TEST(UnicodeText, TrimsWhiteSpaceOnly) {
  // Bytes that are not valid UTF-8 count as text: they stop the trimming and come through
  // unchanged, even a lone lead byte such as \xC2 at the end.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\u0085x\u0085", "x"},
      {"\u1680\u2000\u200A x \u2028\u2029\u202F\u205F\u3000", "x"},
      {" a b ", "a b"},
      // Zero-width space and the information separators are not White_Space.
      {"\u200Bx", "\u200Bx"},
      {"\x1Cx", "\x1Cx"},
      {"x\xFF ", "x\xFF"},
      {" \xC2", "\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhiteSpace(c.input), c.expected) << c.input;
}

TEST(UnicodeText, LowerCasesBySimpleMappingAndReplacesInvalidBytes) {
  // Each byte of an ill-formed sequence becomes its own U+FFFD: a truncated \xE2\x82 gives two, an
  // encoded surrogate three, and a value above U+10FFFF four. The output can differ in length from
  // the input, since U+212A takes three bytes and its lower case "k" one. Characters without a
  // lower-case mapping, such as U+00D7, pass through.
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\u00C0\u00DE\u00D7\u00DF", "\u00E0\u00FE\u00D7\u00DF"},
      {"\u0130\u212A\u2126", "ik\u03C9"},
      {"\u0100\u0101\u0178", "\u0101\u0101\u00FF"},
      {"\u0401\u0410\u13A0\u10A0", "\u0451\u0430\uAB70\u2D00"},
      {"\U00010400\U0001E900", "\U00010428\U0001E922"},
      {"\xC0\x80", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82", "\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace kelvane
