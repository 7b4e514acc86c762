/*
 * Measures the white-space character at either end of a text, and trims by removing one such
 * character at a time until the length is 0. The views returned point into the caller's text,
 * which must outlive them.
 */
#include "common/white_space.h"

namespace kelvane {
namespace {

// The multi-byte white-space characters, as UTF-8.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

size_t leadingWhiteSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  // No table entry begins or ends with another, so their order does not affect the length found.
  for (std::string_view space : kWideSpaces) {
    if (text.starts_with(space)) return space.size();
  }
  return 0;
}

size_t trailingWhiteSpaceLength(std::string_view text) {
  if (text.empty()) return 0;
  // In UTF-8 every byte of a multi-byte character is above 0x7F, so an ASCII space here is never
  // the tail of one.
  if (isAsciiSpace(text.back())) return 1;
  for (std::string_view space : kWideSpaces) {
    if (text.ends_with(space)) return space.size();
  }
  return 0;
}

std::string_view trimRightWhiteSpace(std::string_view text) {
  while (size_t n = trailingWhiteSpaceLength(text)) text.remove_suffix(n);
  return text;
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (size_t n = leadingWhiteSpaceLength(text)) text.remove_prefix(n);
  return trimRightWhiteSpace(text);
}

}  // namespace kelvane
