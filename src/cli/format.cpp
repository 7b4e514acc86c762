/*
 * Expands the verbs of a status-line format from its arguments. A mismatch shows up in the text
 * itself, so a caller has no error to handle.
 */
#include "cli/format.h"

namespace kelvane {

std::string FormatArg::render(char verb) const {
  if (const auto* text = std::get_if<std::string>(&value_)) {
    if (verb == 'd') return "%!d(string=" + *text + ")";
    return *text;
  }
  int64_t number = std::get<int64_t>(value_);
  if (verb == 's') return "%!s(int=" + std::to_string(number) + ")";
  return std::to_string(number);
}

std::string formatMessage(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 32);
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A "%" at the very end has no verb to read and is copied as it is.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (verb == 's' || verb == 'd' || verb == 'v') {
      if (next < args.size()) {
        out += args[next++].render(verb);
      } else {
        out += "%!";
        out += verb;
        out += "(MISSING)";
      }
    } else {
      // An unknown verb consumes no argument: with "%x %s", the first argument goes to "%s".
      out += '%';
      out += verb;
    }
  }
  return out;
}

}  // namespace kelvane
