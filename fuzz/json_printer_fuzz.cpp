// Runs both printers and multiLines on arbitrary text. The first two bytes give the
// width and the next two the column, as signed 16-bit numbers, so that widths and
// columns without room are reached.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "display/json_printer.h"

namespace {

// The coloured text without its SGR sequences.
std::string stripColour(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t m = text.find('m', i);
      if (m == std::string_view::npos) std::abort();
      i = m;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Undoes the wrapping of a one-line value; false when the layout is not the documented one.
bool unwrap(std::string_view out, int column, int width, std::string& joined) {
  const long long indent = std::min<long long>(std::max(column, 0), width / 2) + 1;
  size_t pos = 0;
  for (bool first = true;; first = false) {
    size_t end = out.find('\n', pos);
    std::string_view line = out.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (!first) {
      if (line.size() < static_cast<size_t>(indent)) return false;
      if (line.find_first_not_of(' ') < static_cast<size_t>(indent)) return false;
      line.remove_prefix(indent);
      // A later chunk holds at most width - indent - 2 bytes, then its space.
      if (static_cast<long long>(line.size()) > width - indent - 1) return false;
    }
    if (end == std::string_view::npos) {
      joined += line;
      return true;
    }
    if (!line.ends_with(' ')) return false;
    line.remove_suffix(1);
    joined += line;
    pos = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int width = static_cast<int16_t>(data[0] | data[1] << 8);
  const int column = static_cast<int16_t>(data[2] | data[3] << 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

  const std::string plain = kelvane::PlainJSON(text, width);
  const std::string color = kelvane::ColorJSON(text, "", width);
  // Colour only adds sequences and one final line feed to the monochrome text.
  if (text.find('\x1b') == std::string_view::npos && stripColour(color) != plain + "\n") {
    std::abort();
  }

  if (kelvane::decodeEscapeText(text).size() > text.size()) std::abort();

  const std::string wrapped = kelvane::multiLines(text, column, width, "");
  if (wrapped != text && text.find('\n') == std::string_view::npos) {
    std::string joined;
    if (!unwrap(wrapped, column, width, joined) || joined != text) std::abort();
  }
  return 0;
}
