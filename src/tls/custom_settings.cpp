#include "tls/custom_settings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/white_space.h"

namespace kelvane {

// Not sorted by name or id, so lookups scan it from the start.
constinit const std::array<CipherSuiteName, 22> cipherSuiteNames = {{
    {"rsa-rc4_128_sha", 0x0005},
    {"rsa-3des_ede_cbc_sha", 0x000A},
    {"rsa-aes_128_cbc_sha", 0x002F},
    {"rsa-aes_256_cbc_sha", 0x0035},
    {"rsa-aes_128_cbc_sha256", 0x003C},
    {"rsa-aes_128_gcm_sha256", 0x009C},
    {"rsa-aes_256_gcm_sha384", 0x009D},
    {"ecdhe_ecdsa-rc4_128_sha", 0xC007},
    {"ecdhe_ecdsa-aes_128_cbc_sha", 0xC009},
    {"ecdhe_ecdsa-aes_256_cbc_sha", 0xC00A},
    {"ecdhe_rsa-rc4_128_sha", 0xC011},
    {"ecdhe_rsa-3des_ede_cbc_sha", 0xC012},
    {"ecdhe_rsa-aes_128_cbc_sha", 0xC013},
    {"ecdhe_rsa-aes_256_cbc_sha", 0xC014},
    {"ecdhe_ecdsa-aes_128_cbc_sha256", 0xC023},
    {"ecdhe_rsa-aes_128_cbc_sha256", 0xC027},
    {"ecdhe_rsa-aes_128_gcm_sha256", 0xC02F},
    {"ecdhe_ecdsa-aes_128_gcm_sha256", 0xC02B},
    {"ecdhe_rsa-aes_256_gcm_sha384", 0xC030},
    {"ecdhe_ecdsa-aes_256_gcm_sha384", 0xC02C},
    {"ecdhe_rsa-chacha20_poly1305_sha256", 0xCCA8},
    {"ecdhe_ecdsa-chacha20_poly1305_sha256", 0xCCA9},
}};

std::optional<uint16_t> findCipherSuite(std::string_view lowerName) {
  for (const auto& entry : cipherSuiteNames) {
    if (entry.name == lowerName) return entry.id;
  }
  return {};
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `pos` and advances past it. A byte that does not start a
// well-formed sequence (overlong forms, surrogates and values past U+10FFFF included)
// yields nullopt and is consumed alone.
std::optional<char32_t> decodeUtf8(std::string_view text, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t length;
  char32_t cp;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++pos;
    return {};
  }
  if (text.size() - pos < length) {
    ++pos;
    return {};
  }
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) {
      ++pos;
      return {};
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return {};
  }
  pos += length;
  return cp;
}

// Expects a code point that is not a surrogate and not above U+10FFFF, which decodeUtf8 and the
// lower-case table provide. U+FFFD comes out as EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Simple lower-case mappings of Unicode 14 as runs: every `stride`-th code point from
// `first` to `last` maps to itself plus `delta`. Sorted by `first`, runs do not overlap.
struct LowerRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};

// The binary search in toLowerCodePoint relies on the order of the runs. Stride 2 serves alphabets
// where upper and lower case alternate: in the run from 0x0100 to 0x012E, 0x0102 maps to 0x0103,
// while 0x0103 is an odd distance from the start and stays as it is.
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005A, 1, 32},     {0x00C0, 0x00D6, 1, 32},     {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},      {0x0130, 0x0130, 1, -199},   {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1},      {0x014A, 0x0176, 2, 1},      {0x0178, 0x0178, 1, -121},
    {0x0179, 0x017D, 2, 1},      {0x0181, 0x0181, 1, 210},    {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 206},    {0x0187, 0x0187, 1, 1},      {0x0189, 0x018A, 1, 205},
    {0x018B, 0x018B, 1, 1},      {0x018E, 0x018E, 1, 79},     {0x018F, 0x018F, 1, 202},
    {0x0190, 0x0190, 1, 203},    {0x0191, 0x0191, 1, 1},      {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207},    {0x0196, 0x0196, 1, 211},    {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1},      {0x019C, 0x019C, 1, 211},    {0x019D, 0x019D, 1, 213},
    {0x019F, 0x019F, 1, 214},    {0x01A0, 0x01A4, 2, 1},      {0x01A6, 0x01A6, 1, 218},
    {0x01A7, 0x01A7, 1, 1},      {0x01A9, 0x01A9, 1, 218},    {0x01AC, 0x01AC, 1, 1},
    {0x01AE, 0x01AE, 1, 218},    {0x01AF, 0x01AF, 1, 1},      {0x01B1, 0x01B2, 1, 217},
    {0x01B3, 0x01B5, 2, 1},      {0x01B7, 0x01B7, 1, 219},    {0x01B8, 0x01B8, 1, 1},
    {0x01BC, 0x01BC, 1, 1},      {0x01C4, 0x01C4, 1, 2},      {0x01C5, 0x01C5, 1, 1},
    {0x01C7, 0x01C7, 1, 2},      {0x01C8, 0x01C8, 1, 1},      {0x01CA, 0x01CA, 1, 2},
    {0x01CB, 0x01DB, 2, 1},      {0x01DE, 0x01EE, 2, 1},      {0x01F1, 0x01F1, 1, 2},
    {0x01F2, 0x01F4, 2, 1},      {0x01F6, 0x01F6, 1, -97},    {0x01F7, 0x01F7, 1, -56},
    {0x01F8, 0x021E, 2, 1},      {0x0220, 0x0220, 1, -130},   {0x0222, 0x0232, 2, 1},
    {0x023A, 0x023A, 1, 10795},  {0x023B, 0x023B, 1, 1},      {0x023D, 0x023D, 1, -163},
    {0x023E, 0x023E, 1, 10792},  {0x0241, 0x0241, 1, 1},      {0x0243, 0x0243, 1, -195},
    {0x0244, 0x0244, 1, 69},     {0x0245, 0x0245, 1, 71},     {0x0246, 0x024E, 2, 1},
    {0x0370, 0x0372, 2, 1},      {0x0376, 0x0376, 1, 1},      {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},     {0x0388, 0x038A, 1, 37},     {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},     {0x0391, 0x03A1, 1, 32},     {0x03A3, 0x03AB, 1, 32},
    {0x03CF, 0x03CF, 1, 8},      {0x03D8, 0x03EE, 2, 1},      {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},      {0x03F9, 0x03F9, 1, -7},     {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, 1, -130},   {0x0400, 0x040F, 1, 80},     {0x0410, 0x042F, 1, 32},
    {0x0460, 0x0480, 2, 1},      {0x048A, 0x04BE, 2, 1},      {0x04C0, 0x04C0, 1, 15},
    {0x04C1, 0x04CD, 2, 1},      {0x04D0, 0x052E, 2, 1},      {0x0531, 0x0556, 1, 48},
    {0x10A0, 0x10C5, 1, 7264},   {0x10C7, 0x10C7, 1, 7264},   {0x10CD, 0x10CD, 1, 7264},
    {0x13A0, 0x13EF, 1, 38864},  {0x13F0, 0x13F5, 1, 8},      {0x1C90, 0x1CBA, 1, -3008},
    {0x1CBD, 0x1CBF, 1, -3008},  {0x1E00, 0x1E94, 2, 1},      {0x1E9E, 0x1E9E, 1, -7615},
    {0x1EA0, 0x1EFE, 2, 1},      {0x1F08, 0x1F0F, 1, -8},     {0x1F18, 0x1F1D, 1, -8},
    {0x1F28, 0x1F2F, 1, -8},     {0x1F38, 0x1F3F, 1, -8},     {0x1F48, 0x1F4D, 1, -8},
    {0x1F59, 0x1F59, 1, -8},     {0x1F5B, 0x1F5B, 1, -8},     {0x1F5D, 0x1F5D, 1, -8},
    {0x1F5F, 0x1F5F, 1, -8},     {0x1F68, 0x1F6F, 1, -8},     {0x1F88, 0x1F8F, 1, -8},
    {0x1F98, 0x1F9F, 1, -8},     {0x1FA8, 0x1FAF, 1, -8},     {0x1FB8, 0x1FB9, 1, -8},
    {0x1FBA, 0x1FBB, 1, -74},    {0x1FBC, 0x1FBC, 1, -9},     {0x1FC8, 0x1FCB, 1, -86},
    {0x1FCC, 0x1FCC, 1, -9},     {0x1FD8, 0x1FD9, 1, -8},     {0x1FDA, 0x1FDB, 1, -100},
    {0x1FE8, 0x1FE9, 1, -8},     {0x1FEA, 0x1FEB, 1, -112},   {0x1FEC, 0x1FEC, 1, -7},
    {0x1FF8, 0x1FF9, 1, -128},   {0x1FFA, 0x1FFB, 1, -126},   {0x1FFC, 0x1FFC, 1, -9},
    {0x2126, 0x2126, 1, -7517},  {0x212A, 0x212A, 1, -8383},  {0x212B, 0x212B, 1, -8262},
    {0x2132, 0x2132, 1, 28},     {0x2160, 0x216F, 1, 16},     {0x2183, 0x2183, 1, 1},
    {0x24B6, 0x24CF, 1, 26},     {0x2C00, 0x2C2F, 1, 48},     {0x2C60, 0x2C60, 1, 1},
    {0x2C62, 0x2C62, 1, -10743}, {0x2C63, 0x2C63, 1, -3814},  {0x2C64, 0x2C64, 1, -10727},
    {0x2C67, 0x2C6B, 2, 1},      {0x2C6D, 0x2C6D, 1, -10780}, {0x2C6E, 0x2C6E, 1, -10749},
    {0x2C6F, 0x2C6F, 1, -10783}, {0x2C70, 0x2C70, 1, -10782}, {0x2C72, 0x2C72, 1, 1},
    {0x2C75, 0x2C75, 1, 1},      {0x2C7E, 0x2C7F, 1, -10815}, {0x2C80, 0x2CE2, 2, 1},
    {0x2CEB, 0x2CED, 2, 1},      {0x2CF2, 0x2CF2, 1, 1},      {0xA640, 0xA66C, 2, 1},
    {0xA680, 0xA69A, 2, 1},      {0xA722, 0xA72E, 2, 1},      {0xA732, 0xA76E, 2, 1},
    {0xA779, 0xA77B, 2, 1},      {0xA77D, 0xA77D, 1, -35332}, {0xA77E, 0xA786, 2, 1},
    {0xA78B, 0xA78B, 1, 1},      {0xA78D, 0xA78D, 1, -42280}, {0xA790, 0xA792, 2, 1},
    {0xA796, 0xA7A8, 2, 1},      {0xA7AA, 0xA7AA, 1, -42308}, {0xA7AB, 0xA7AB, 1, -42319},
    {0xA7AC, 0xA7AC, 1, -42315}, {0xA7AD, 0xA7AD, 1, -42305}, {0xA7AE, 0xA7AE, 1, -42308},
    {0xA7B0, 0xA7B0, 1, -42258}, {0xA7B1, 0xA7B1, 1, -42282}, {0xA7B2, 0xA7B2, 1, -42261},
    {0xA7B3, 0xA7B3, 1, 928},    {0xA7B4, 0xA7C2, 2, 1},      {0xA7C4, 0xA7C4, 1, -48},
    {0xA7C5, 0xA7C5, 1, -42307}, {0xA7C6, 0xA7C6, 1, -35384}, {0xA7C7, 0xA7C9, 2, 1},
    {0xA7D0, 0xA7D0, 1, 1},      {0xA7D6, 0xA7D8, 2, 1},      {0xA7F5, 0xA7F5, 1, 1},
    {0xFF21, 0xFF3A, 1, 32},     {0x10400, 0x10427, 1, 40},   {0x104B0, 0x104D3, 1, 40},
    {0x10570, 0x1057A, 1, 39},   {0x1057C, 0x1058A, 1, 39},   {0x1058C, 0x10592, 1, 39},
    {0x10594, 0x10595, 1, 39},   {0x10C80, 0x10CB2, 1, 64},   {0x118A0, 0x118BF, 1, 32},
    {0x16E40, 0x16E5F, 1, 32},   {0x1E900, 0x1E921, 1, 34},
};

char32_t toLowerCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Finds the first run that starts after cp; the run before it is the only one that can contain
  // cp.
  auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                              [](char32_t value, const LowerRun& r) { return value < r.first; });
  if (run == std::begin(kLowerRuns)) return cp;
  --run;
  if (cp > run->last || (cp - run->first) % run->stride != 0) return cp;
  // Deltas may be negative, so the sum is done in signed arithmetic. Some results are ASCII:
  // 0x212A (8490) minus 8383 is 107, "k", and 0x0130 (304) minus 199 is 105, "i".
  return static_cast<char32_t>(static_cast<int>(cp) + run->delta);
}

// Empty parts are kept: an empty text gives one empty part, and "a," gives "a" and an empty one.
// The parts are views into `text`, which must outlive them.
std::vector<std::string_view> splitAll(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

Error invalidSetting(std::string_view name, std::string_view value) {
  return Error("Invalid custom setting: \"" + std::string(name) + ": " + std::string(value) + "\"");
}

std::optional<uint16_t> versionNumber(std::string_view lowerValue) {
  static constexpr struct {
    std::string_view value;
    uint16_t number;
  } kVersions[] = {
      {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302},
      {"tls1.2", 0x0303}, {"tls1.3", 0x0304},
  };
  for (const auto& v : kVersions) {
    if (v.value == lowerValue) return v.number;
  }
  return {};
}

std::optional<uint16_t> curveNumber(std::string_view lowerElement) {
  static constexpr struct {
    std::string_view element;
    uint16_t group;
  } kCurves[] = {{"p256", 23}, {"p384", 24}, {"p521", 25}, {"x25519", 29}};
  for (const auto& c : kCurves) {
    if (c.element == lowerElement) return c.group;
  }
  return {};
}

}  // namespace

// decodeUtf8 moves `pos` by at least one byte on every call, so the loop ends. The result can be
// longer than the input, since one invalid byte becomes the three bytes of U+FFFD.
std::string lowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    auto cp = decodeUtf8(text, pos);
    appendUtf8(out, cp ? toLowerCodePoint(*cp) : kReplacement);
  }
  return out;
}

Status applyCustom(std::string_view text, TlsSettings& settings) {
  for (std::string_view entry : splitAll(text, ';')) {
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = lowerUnicode(trimWhiteSpace(entry.substr(0, colon)));
    std::string_view value = trimWhiteSpace(entry.substr(colon + 1));
    std::string lowerValue = lowerUnicode(value);

    if (key == "minversion" || key == "maxversion") {
      bool isMin = key == "minversion";
      auto number = versionNumber(lowerValue);
      if (!number) return fail(invalidSetting(isMin ? "minVersion" : "maxVersion", value));
      (isMin ? settings.minVersion : settings.maxVersion) = number;
    } else if (key == "ciphersuites") {
      std::vector<uint16_t> suites;
      for (std::string_view element : splitAll(lowerValue, ',')) {
        element = trimWhiteSpace(element);
        auto id = findCipherSuite(element);
        if (!id) return fail(invalidSetting("cipherSuites", element));
        suites.push_back(*id);
      }
      settings.cipherSuites = std::move(suites);
    } else if (key == "curvepreferences") {
      std::vector<uint16_t> curves;
      for (std::string_view element : splitAll(value, ',')) {
        element = trimWhiteSpace(element);
        auto group = curveNumber(lowerUnicode(element));
        if (!group) return fail(invalidSetting("CurvePreferences", element));
        curves.push_back(*group);
      }
      settings.curvePreferences = std::move(curves);
    } else if (key == "nextprotos") {
      std::vector<std::string> protos;
      for (std::string_view element : splitAll(value, ',')) {
        protos.emplace_back(trimWhiteSpace(element));
      }
      settings.nextProtos = std::move(protos);
    } else if (key == "sessionticketsdisabled" || key == "dynamicrecordsizingdisabled") {
      bool tickets = key == "sessionticketsdisabled";
      if (value != "true" && value != "false") {
        return fail(invalidSetting(
            tickets ? "SessionTicketsDisabled" : "DynamicRecordSizingDisabled", value));
      }
      (tickets ? settings.sessionTicketsDisabled : settings.dynamicRecordSizingDisabled) =
          value == "true";
    } else {
      return fail("Unknown custom setting: \"" + key + "\"");
    }
  }
  return {};
}

}  // namespace kelvane
