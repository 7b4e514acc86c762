#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane {

// White space for the configuration text: space, tab, line feed, carriage return,
// vertical tab, form feed and the Unicode White_Space characters (U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8.
// Bytes that are not valid UTF-8 are never white space.

// The byte length of the white-space character that begins `text`, or 0.
size_t leadingWhiteSpaceLength(std::string_view text);

// The byte length of the white-space character that ends `text`, or 0.
size_t trailingWhiteSpaceLength(std::string_view text);

// `text` without white space at either end.
std::string_view trimWhiteSpace(std::string_view text);

// `text` without white space at its end.
std::string_view trimRightWhiteSpace(std::string_view text);

}  // namespace kelvane
