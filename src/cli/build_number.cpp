/*
 * Reads build numbers from keyword stamps: GetBuild cuts out the text after the first colon,
 * AtoiDef parses it strictly, and buildNumber keeps the highest result.
 */
#include "cli/build_number.h"

#include <charconv>
#include <string>

namespace kelvane {

int32_t buildNumber = 0;

int32_t AtoiDef(std::string_view text, int32_t fallback) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fallback;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
    // Checking per digit keeps value from overflowing on long input; 2147483648 still passes here
    // because "-2147483648" is a valid int32_t.
    if (value > int64_t{INT32_MAX} + 1) return fallback;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return fallback;
  return static_cast<int32_t>(value);
}

// For "$X: 42 $" the text after the colon loses its "$" and spaces, giving 42; a stamp without a
// colon changes nothing.
void GetBuild(std::string_view stamp) {
  size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rest = stamp.substr(colon + 1);
  // The closing "$" of the keyword; a stamp with nothing after its colon counts as 0.
  if (!rest.empty()) rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  int32_t value = AtoiDef(rest, 0);
  if (value > buildNumber) buildNumber = value;
}

}  // namespace kelvane
