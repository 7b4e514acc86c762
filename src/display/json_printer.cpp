/*
 * Colours indented JSON line by line, judging each token by the shape of its line. Printer::print
 * hands each line to printLine, which settles comments and lone brackets itself, or splits off key
 * and comma and passes the value to printValue. Strings go on to printString, which undoes escapes
 * and wraps through multiLines. Two facts carry over between lines: whether list items are being
 * read, and the column where the last key's value began. Plain and coloured output share this
 * path.
 */
#include "display/json_printer.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "common/white_space.h"

namespace kelvane {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kCommentColor = "37";
constexpr std::string_view kBracketColor = "35;1";
constexpr std::string_view kPunctuationColor = "31;1";
constexpr std::string_view kDefaultKeyColor = "34";
constexpr std::string_view kKeywordColor = "32";
constexpr std::string_view kNullColor = "38;5;209";
constexpr std::string_view kStringColor = "38;5;33";
constexpr std::string_view kOtherColor = "38;5;205";

// The line without leading and trailing space characters (other white space stays).
std::string_view trimSpaces(std::string_view line) {
  size_t begin = line.find_first_not_of(' ');
  // Without this return, a line with nothing but spaces would make substr start at npos and throw.
  if (begin == std::string_view::npos) return {};
  return line.substr(begin, line.find_last_not_of(' ') - begin + 1);
}

// Serves one print call: the output is moved out at the end, and the list flag and column are not
// reset for another text.
class Printer {
 public:
  Printer(bool color, std::string_view keyColor, int width)
      : color_(color), keyColor_(keyColor.empty() ? kDefaultKeyColor : keyColor), width_(width) {}

  std::string print(std::string_view text) {
    size_t pos = 0;
    for (bool lastLine = false; !lastLine;) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) {
        end = text.size();
        lastLine = true;
      }
      printLine(text.substr(pos, end - pos));
      pos = end + 1;
    }
    if (color_) out_ += '\n';
    return std::move(out_);
  }

 private:
  void paint(std::string_view color, std::string_view piece) {
    if (!color_) {
      out_ += piece;
      return;
    }
    out_ += kEsc;
    out_ += '[';
    out_ += color;
    out_ += 'm';
    out_ += piece;
    out_ += kEsc;
    out_ += "[0m";
  }

  void paintLine(std::string_view color, std::string_view piece) {
    paint(color, piece);
    out_ += '\n';
  }

  // Two colours in one sequence run, the second piece ending it: a key with its ": ",
  // a closing bracket with its comma.
  void paintPair(std::string_view firstColor, std::string_view first, std::string_view secondColor,
                 std::string_view second) {
    if (!color_) {
      out_ += first;
      out_ += second;
      return;
    }
    out_ += kEsc;
    out_ += '[';
    out_ += firstColor;
    out_ += 'm';
    out_ += first;
    out_ += kEsc;
    out_ += '[';
    out_ += secondColor;
    out_ += 'm';
    out_ += second;
    out_ += kEsc;
    out_ += "[0m";
  }

  void printLine(std::string_view line) {
    const std::string_view trimmed = trimSpaces(line);
    if (!inList_) {
      if (trimmed.starts_with("//") || trimmed.starts_with('#')) {
        paintLine(kCommentColor, line);
        return;
      }
      if (trimmed == "[" || trimmed == "]" || trimmed == "{" || trimmed == "}") {
        paintLine(kBracketColor, line);
        return;
      }
      if (trimmed == "]," || trimmed == "},") {
        // Cut at the comma rather than before the last byte, so spaces after the comma
        // stay where they were instead of turning into a second comma.
        const size_t comma = line.rfind(',');
        paintPair(kBracketColor, line.substr(0, comma), kPunctuationColor, line.substr(comma));
        out_ += '\n';
        return;
      }
    }

    std::string_view value;
    std::string_view comma;
    // List items skip the key search, so an element such as "a: b" is not split at its colon. An
    // item without a comma ends the list state; a "{" opening an object has none either, so the
    // object's members are then read as keys.
    if (inList_) {
      value = line;
      if (!takeComma(value, comma)) inList_ = false;
    } else if (size_t colon = line.find(": "); colon != std::string_view::npos) {
      const std::string_view key = line.substr(0, colon);
      paintPair(keyColor_, key, kPunctuationColor, ": ");
      // The key still carries its indentation and quotation marks: four spaces and a quoted user
      // make 10 bytes, so the value starts at column 12.
      column_ = static_cast<int>(std::min<size_t>(key.size() + 2, INT_MAX));
      value = line.substr(colon + 2);
      if (value == "{" || value == "[") {
        paintLine(kBracketColor, value);
        inList_ = value == "[";
        return;
      }
      takeComma(value, comma);
    } else {
      value = line;
      takeComma(value, comma);
    }
    printValue(line, value);
    // Runs without a comma too, because it also ends the line.
    paintLine(kPunctuationColor, comma);
  }

  static bool takeComma(std::string_view& value, std::string_view& comma) {
    if (!value.ends_with(',')) return false;
    comma = value.substr(value.size() - 1);
    value.remove_suffix(1);
    return true;
  }

  void printValue(std::string_view line, std::string_view value) {
    if (value == "true" || value == "false") {
      paint(kKeywordColor, value);
    } else if (value == "null") {
      paint(kNullColor, value);
    } else if (trimSpaces(value).starts_with('"')) {
      printString(line, value);
    } else if (value == "[]" || value == "{}" || trimWhiteSpace(value) == "{") {
      // An indented "{" gets here as the first element of a list, where printLine skips its own
      // bracket check.
      paint(kBracketColor, value);
    } else {
      paint(kOtherColor, value);
    }
  }

  void printString(std::string_view line, std::string_view value) {
    constexpr std::string_view kNewlineEscape = "\\n";
    size_t cut = value.find(kNewlineEscape);
    if (cut == std::string_view::npos) {
      // Decoding comes before wrapping, so a six-byte escape counts as the one byte shown.
      paint(kStringColor, multiLines(decodeEscapeText(value), column_, width_, ""));
      return;
    }
    // Each further part starts under the first character after the opening quotation
    // mark, is not wrapped, and is shown as written: only the first part is decoded.
    const std::string indent(line.find(trimWhiteSpace(value)) + 1, ' ');
    paintLine(kStringColor, decodeEscapeText(value.substr(0, cut)));
    for (;;) {
      value.remove_prefix(cut + kNewlineEscape.size());
      cut = value.find(kNewlineEscape);
      // After four spaces and a quoted custom key, the value starts at column 14, so each further
      // part gets 15 spaces.
      std::string part = indent;
      part += value.substr(0, cut);
      paint(kStringColor, part);
      // The last part leaves its line open, since printLine still adds the comma and line feed.
      if (cut == std::string_view::npos) return;
      out_ += '\n';
    }
  }

  const bool color_;
  const std::string_view keyColor_;
  const int width_;
  std::string out_;
  bool inList_ = false;  // the lines are items of a list opened at the end of a key's line
  int column_ = 0;       // where the value of the last key line started
};

}  // namespace

std::string ColorJSON(std::string_view text, std::string_view keyColor, int width) {
  return Printer(true, keyColor, width).print(text);
}

std::string PlainJSON(std::string_view text, int width) {
  return Printer(false, "", width).print(text);
}

std::string multiLines(std::string_view value, int column, int width, std::string_view marker) {
  if (width <= 0) return std::string(value);
  const long long wide = width;
  const long long col = std::max(column, 0);
  const long long indent = std::min(col, wide / 2);
  const long long laterSize = wide - indent - 3;
  // A later chunk of no bytes would never advance the loop below. Width 6 with column 3 gives 6 -
  // 3 - 3 = 0 and returns here.
  if (laterSize < 1) return std::string(value);
  // Width 20 and column 12 give an indent of 10, a first chunk of 6 bytes and later ones of 7.
  // Both 12 + 6 and 11 + 7 leave two columns, enough for the space and a one-byte marker.
  const long long firstSize = std::max(wide - col - 2, 0LL);

  std::string out;
  bool firstChunk = true;
  size_t pos = 0;
  for (bool lastLine = false; !lastLine;) {
    size_t end = value.find('\n', pos);
    if (end == std::string_view::npos) {
      end = value.size();
      lastLine = true;
    }
    std::string line(value.substr(pos, end - pos));
    if (!lastLine) line += "\\n";
    pos = end + 1;

    size_t offset = 0;
    // The body runs at least once, so an empty first chunk still gets its line break and the text
    // moves on to the next line.
    do {
      size_t size = static_cast<size_t>(firstChunk ? firstSize : laterSize);
      if (!firstChunk) out.append(static_cast<size_t>(indent + 1), ' ');
      firstChunk = false;
      size = std::min(size, line.size() - offset);
      out.append(line, offset, size);
      offset += size;
      if (offset < line.size() || !lastLine) {
        out += ' ';
        out += marker;
        out += '\n';
      }
    } while (offset < line.size());
  }
  return out;
}

std::string decodeEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && text.substr(i, 6).starts_with("\\u00")) {
      // The matched prefix guarantees that i + 4 is in range. A text cut short gives a shorter
      // code, which matches nothing and is copied byte by byte.
      const std::string_view code = text.substr(i + 4, 2);
      const char plain = code == "26" ? '&' : code == "3c" ? '<' : code == "3e" ? '>' : '\0';
      if (plain != '\0') {
        out += plain;
        i += 6;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace kelvane
