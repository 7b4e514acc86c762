// Feeds arbitrary bytes to the label value writer: what it writes must be
// valid UTF-8 with no quote or line feed left bare, and read back (escapes
// undone) must give the input wherever the input was valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "observe/prometheus_text.h"

namespace {

// Undoes the three escapes; aborts on a bare quote or line feed, or a lone backslash.
std::string unescape(std::string_view written) {
  std::string out;
  for (size_t i = 0; i < written.size(); ++i) {
    const char c = written[i];
    if (c == '"' || c == '\n') std::abort();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == written.size()) std::abort();
    const char escaped = written[i];
    if (escaped == 'n') {
      out += '\n';
    } else if (escaped == '\\' || escaped == '"') {
      out += escaped;
    } else {
      std::abort();
    }
  }
  return out;
}

// Whether `text` is valid UTF-8, checked here apart from the writer's own check.
bool validUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    uint32_t cp = n == 1 ? b : b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string written;
  kelvane::appendLabelValue(written, input);
  if (!validUtf8(written)) std::abort();
  const std::string back = unescape(written);
  if (validUtf8(input) && back != input) std::abort();
  return 0;
}
