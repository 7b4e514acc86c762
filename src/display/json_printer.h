#pragma once

#include <string>
#include <string_view>

namespace kelvane {

// Rewrites indented JSON text (four spaces a level, one member or element a line) line
// by line for a terminal, colouring each token class with ANSI SGR sequences: comment
// lines, brackets, punctuation, keys (in `keyColor`, or "34" when it is empty), keyword
// values, strings and other values. String values are wrapped to `width` by multiLines,
// values holding "\n" escapes are broken into aligned lines, and the escapes of "&",
// "<" and ">" are undone. The text is never parsed: any input gives a defined output.
// The result ends with one more line feed than PlainJSON's.
std::string ColorJSON(std::string_view text, std::string_view keyColor, int width);

// The same rewriting as ColorJSON, without any escape sequence and without the extra
// line feed at the end.
std::string PlainJSON(std::string_view text, int width);

// Cuts `value`, written from `column` on, into lines of at most `width` bytes. The first
// chunk holds at most width - column - 2 bytes; every later one at most width - c - 3
// bytes after c + 1 spaces, c being the smaller of `column` and width / 2. A line feed
// in `value` becomes the two characters "\n" and ends its line. Every line but the
// last ends in a space, `marker` and a line feed. Cuts fall at byte positions.
//
// Layouts where there is no room: a width of 0 or below, or one that leaves a later
// chunk no byte (widths below 7 with some columns), returns `value` unchanged; a column
// past width - 2 gives an empty first chunk, so the value starts on the second line; a
// negative column counts as 0.
std::string multiLines(std::string_view value, int column, int width, std::string_view marker);

// `text` with each "\u0026", "\u003c" and "\u003e" (lower case only) replaced by "&",
// "<" and ">", found from left to right; the replaced text is not searched again.
std::string decodeEscapeText(std::string_view text);

}  // namespace kelvane
