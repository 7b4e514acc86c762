#include "config/unknown_keys.h"

#include <optional>

#include "config/record_json.h"

namespace kelvane {
namespace {

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void appendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Walks a text that is known to parse; every step stays within the text.
class KeyWalker {
 public:
  explicit KeyWalker(std::string_view text) : text_(text) {}

  std::vector<UnknownKey> run() {
    skipBlanks();
    walkValue(RecordKind::kConfig, "");
    return std::move(found_);
  }

 private:
  bool more() const { return pos_ < text_.size(); }
  char peek() const { return more() ? text_[pos_] : '\0'; }

  void skipBlanks() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  // At a '"': the decoded string; surrogate pairs and other rare escapes
  // come out as U+FFFD-free approximations, enough to compare with ASCII keys.
  std::string readString() {
    std::string out;
    ++pos_;
    while (more() && peek() != '"') {
      char c = text_[pos_++];
      if (c != '\\' || !more()) {
        out += c;
        continue;
      }
      char e = text_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          unsigned code = 0;
          for (int i = 0; i < 4 && more(); ++i) {
            char h = text_[pos_++];
            code = code * 16 + static_cast<unsigned>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
          }
          appendUtf8(out, code);
          break;
        }
        default:
          out += e;
      }
    }
    if (more()) ++pos_;
    return out;
  }

  // Skips one value without recursion, so that deep nesting costs no stack.
  void skipValue() {
    int depth = 0;
    do {
      skipBlanks();
      char c = peek();
      if (c == '"') {
        readString();
      } else if (c == '{' || c == '[') {
        ++depth;
        ++pos_;
      } else if (c == '}' || c == ']') {
        --depth;
        ++pos_;
      } else if (c == ',' || c == ':') {
        ++pos_;
      } else {
        while (more() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
               peek() != '\n' && peek() != '\t' && peek() != '\r') {
          ++pos_;
        }
      }
      skipBlanks();
    } while (depth > 0 && more());
  }

  void walkValue(RecordKind kind, const std::string& where) {
    skipBlanks();
    if (kind != RecordKind::kNone && peek() == '{') return walkObject(kind, where);
    if (kind != RecordKind::kNone && kind != RecordKind::kConfig && peek() == '[') {
      ++pos_;
      skipBlanks();
      for (size_t i = 0; more() && peek() != ']'; ++i) {
        walkValue(kind, where + "[" + std::to_string(i) + "]");
        skipBlanks();
        if (peek() == ',') ++pos_;
        skipBlanks();
      }
      if (more()) ++pos_;
      return;
    }
    skipValue();
  }

  void walkObject(RecordKind kind, const std::string& where) {
    const std::vector<RecordField> fields = recordFields(kind);
    ++pos_;
    skipBlanks();
    while (more() && peek() == '"') {
      const size_t at = pos_;
      const std::string key = readString();
      skipBlanks();
      if (peek() == ':') ++pos_;
      const std::string place = where.empty() ? key : where + "." + key;
      std::optional<RecordKind> holds;
      for (const RecordField& f : fields) {
        if (f.key == key) holds = f.holds;
      }
      for (const RecordField& f : fields) {
        if (!holds && sameIgnoringAsciiCase(f.key, key)) holds = f.holds;
      }
      if (holds) {
        walkValue(*holds, place);
      } else {
        found_.push_back({at, place});
        skipValue();
      }
      skipBlanks();
      if (peek() == ',') ++pos_;
      skipBlanks();
    }
    if (more()) ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<UnknownKey> found_;
};

}  // namespace

std::vector<UnknownKey> findUnknownKeys(std::string_view json) { return KeyWalker(json).run(); }

}  // namespace kelvane
