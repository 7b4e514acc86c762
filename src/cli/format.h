#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kelvane {

// One argument of a status-line format: a text or an integer.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(std::string(text)) {}
  FormatArg(const std::string& text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string(text)) {}
  template <typename T>
  requires std::is_integral_v<T> FormatArg(T number) : value_(static_cast<int64_t>(number)) {}

  // The text of the argument for "%s", "%d" and "%v".
  std::string render(char verb) const;

 private:
  std::variant<std::string, int64_t> value_;
};

// Fills `format` from `args`: "%s" a text, "%d" an integer, "%v" either in its
// plain form, "%%" a percent sign. A missing argument prints "%!<verb>(MISSING)".
std::string formatMessage(std::string_view format, std::span<const FormatArg> args);

}  // namespace kelvane
