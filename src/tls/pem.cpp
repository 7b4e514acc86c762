#include "tls/pem.h"

#include <array>
#include <cstdint>

namespace kelvane {

namespace {

constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kBase64LineLength = 64;
// Legacy encrypted keys carry two header lines. Without a bound, every BEGIN line
// that also reads as a header ("-----BEGIN a:b-----") would rescan all those after
// it, and a file of them would keep the decoder busy for hours.
constexpr size_t kMaxHeaderLines = 16;

// Values of the base64 alphabet; -1 for every other byte.
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i)
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Walks a text line by line; a line excludes its "\n" and a "\r" before it.
struct LineCursor {
  std::string_view text;
  size_t pos = 0;

  bool atEnd() const { return pos >= text.size(); }

  std::string_view next() {
    size_t newline = text.find('\n', pos);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, newline - pos);
      pos = newline + 1;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string_view peek() const {
    LineCursor copy = *this;
    return copy.next();
  }
};

// The TYPE of a "-----BEGIN TYPE-----" line, or nullopt.
std::optional<std::string_view> beginType(std::string_view line) {
  if (!line.starts_with(kBeginPrefix)) return {};
  line = trimRightBlanks(line);
  if (line.size() <= kBeginPrefix.size() + kDashes.size() || !line.ends_with(kDashes)) return {};
  return line.substr(kBeginPrefix.size(), line.size() - kBeginPrefix.size() - kDashes.size());
}

// Reads the header section, if the block has one; false when it is malformed.
bool readHeaders(LineCursor& cursor, std::vector<PemHeader>& headers) {
  if (cursor.atEnd() || cursor.peek().find(':') == std::string_view::npos) return true;
  for (size_t lines = 0;; ++lines) {
    if (cursor.atEnd()) return false;
    std::string_view line = cursor.next();
    if (trimBlanks(line).empty()) return true;
    if (lines == kMaxHeaderLines) return false;
    if (isBlank(line.front())) {
      if (headers.empty()) return false;
      headers.back().value += trimBlanks(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    headers.push_back(PemHeader{std::string(trimBlanks(line.substr(0, colon))),
                                std::string(trimBlanks(line.substr(colon + 1)))});
  }
}

// Decodes padded base64 from `body`, skipping blanks and line breaks, into `out`
// (reserved to its final size by the caller). False on a misplaced "=".
bool decodeBase64(std::string_view body, std::string& out) {
  uint32_t group = 0;
  int filled = 0;
  int padding = 0;
  bool finished = false;
  for (char c : body) {
    if (isBlank(c) || c == '\n') continue;
    if (finished) return false;
    if (c == '=') {
      if (filled + padding < 2) return false;
      ++padding;
    } else {
      if (padding > 0) return false;
      group = (group << 6) | static_cast<uint32_t>(kBase64Values[static_cast<unsigned char>(c)]);
      ++filled;
    }
    if (filled + padding == 4) {
      group <<= 6 * padding;
      out.push_back(static_cast<char>((group >> 16) & 0xff));
      if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
      if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
      finished = padding > 0;
      group = 0;
      filled = 0;
      padding = 0;
    }
  }
  return filled + padding == 0;
}

// Parses the block whose BEGIN line (of type `type`) ends at `pos`.
std::optional<PemDecoded> parseBlock(std::string_view text, size_t pos, std::string_view type) {
  LineCursor cursor{text, pos};
  PemBlock block;
  block.type = std::string(type);
  if (!readHeaders(cursor, block.headers)) return {};

  // First pass: find the END line and check the characters, so that the data
  // can be reserved at its final size before decoding.
  size_t bodyStart = cursor.pos;
  size_t bodyEnd = bodyStart;
  size_t symbols = 0;
  for (;;) {
    if (cursor.atEnd()) return {};
    size_t lineStart = cursor.pos;
    std::string_view line = cursor.next();
    if (line.starts_with(kEndPrefix)) {
      line = trimRightBlanks(line);
      if (line.size() != kEndPrefix.size() + type.size() + kDashes.size() ||
          line.substr(kEndPrefix.size(), type.size()) != type || !line.ends_with(kDashes))
        return {};
      bodyEnd = lineStart;
      break;
    }
    for (char c : line) {
      if (isBlank(c)) continue;
      if (c != '=' && kBase64Values[static_cast<unsigned char>(c)] < 0) return {};
      ++symbols;
    }
  }
  if (symbols % 4 != 0) return {};
  block.data.reserve(symbols / 4 * 3);
  if (!decodeBase64(text.substr(bodyStart, bodyEnd - bodyStart), block.data)) return {};
  return PemDecoded{std::move(block), text.substr(cursor.pos)};
}

}  // namespace

const std::string* PemBlock::header(std::string_view name) const {
  for (const PemHeader& h : headers)
    if (h.name == name) return &h.value;
  return nullptr;
}

std::optional<PemDecoded> pemDecode(std::string_view text) {
  LineCursor cursor{text, 0};
  while (!cursor.atEnd()) {
    std::optional<std::string_view> type = beginType(cursor.next());
    if (!type) continue;
    if (auto decoded = parseBlock(text, cursor.pos, *type)) return decoded;
  }
  return {};
}

std::string pemEncode(const PemBlock& block) {
  size_t symbols = (block.data.size() + 2) / 3 * 4;
  size_t bodyLines = (symbols + kBase64LineLength - 1) / kBase64LineLength;
  size_t size = kBeginPrefix.size() + block.type.size() + kDashes.size() + 1 + symbols + bodyLines +
                kEndPrefix.size() + block.type.size() + kDashes.size() + 1;
  for (const PemHeader& h : block.headers) size += h.name.size() + 2 + h.value.size() + 1;
  if (!block.headers.empty()) size += 1;

  std::string out;
  out.reserve(size);
  out.append(kBeginPrefix).append(block.type).append(kDashes).push_back('\n');
  for (const PemHeader& h : block.headers) out.append(h.name).append(": ").append(h.value) += '\n';
  if (!block.headers.empty()) out += '\n';

  const auto* bytes = reinterpret_cast<const unsigned char*>(block.data.data());
  size_t lineFill = 0;
  for (size_t i = 0; i < block.data.size(); i += 3) {
    size_t left = block.data.size() - i;
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (left > 1) group |= uint32_t{bytes[i + 1]} << 8;
    if (left > 2) group |= bytes[i + 2];
    out += kBase64Alphabet[(group >> 18) & 63];
    out += kBase64Alphabet[(group >> 12) & 63];
    out += left > 1 ? kBase64Alphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kBase64Alphabet[group & 63] : '=';
    lineFill += 4;
    if (lineFill == kBase64LineLength) {
      out += '\n';
      lineFill = 0;
    }
  }
  if (lineFill > 0) out += '\n';
  out.append(kEndPrefix).append(block.type).append(kDashes).push_back('\n');
  return out;
}

}  // namespace kelvane
