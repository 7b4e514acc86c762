#include "config/preprocess.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/files.h"
#include "common/paths.h"
#include "common/white_space.h"

namespace kelvane {
namespace {

// Bounds on what include lines may pull in, so that a cycle missed by the identity
// check, a deep chain or a fan-out of includes cannot exhaust the stack, memory or time.
constexpr size_t kMaxIncludeDepth = 32;
constexpr int kMaxIncludeLines = 10000;
constexpr off_t kMaxIncludedBytes = off_t{64} << 20;

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// What one call of PreprocessJson has pulled in so far, across all nesting levels.
struct IncludeState {
  std::vector<FileId> reading;  // the included files whose lines are being handled
  int includeLines = 0;
  off_t includedBytes = 0;
  // Where each kept line lands in the final output, when the caller asks.
  std::vector<LineOrigin>* origins = nullptr;
  size_t base = 0;  // the final output's length where the current file's output starts
};

void noteOrigin(IncludeState& state, const std::string& out, const std::string& path, int line) {
  if (state.origins) state.origins->push_back({state.base + out.size(), path, line});
}

std::string atLine(int line, const std::string& path) {
  return " in line " + std::to_string(line) + " of file " + path;
}

bool endsWithNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  text.remove_prefix(text.size() - word.size());
  return std::equal(text.begin(), text.end(), word.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// The output ends in a keyword value and holds at least five bytes once trimmed.
bool endsWithKeyword(std::string_view trimmedRight) {
  if (endsWithNoCase(trimmedRight, "false")) return true;
  if (!endsWithNoCase(trimmedRight, "true") && !endsWithNoCase(trimmedRight, "null")) return false;
  // Scanning back from the keyword stops at the first byte that is not white space,
  // so a long output is not walked for every line.
  return !trimRightWhiteSpace(trimmedRight.substr(0, trimmedRight.size() - 4)).empty();
}

// The line without trailing line feeds, spaces, carriage returns and tabs.
std::string_view trimRightBlanks(std::string_view line) {
  size_t end = line.find_last_not_of("\n \r\t");
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

// Where the following lines of a continued group opened by `piece` are cut: after the
// third quotation mark when the piece reads like a member whose string value starts on
// it, otherwise after the first one (one past the end when it holds none).
size_t cutColumn(std::string_view piece) {
  size_t first = piece.find('"');
  if (first == std::string_view::npos) return piece.size() + 1;
  size_t second = piece.find('"', first + 1);
  size_t third = second == std::string_view::npos ? second : piece.find('"', second + 1);
  if (third != std::string_view::npos && piece.back() != '\\') return third + 1;
  return first + 1;
}

std::string_view dropFront(std::string_view text, size_t count) {
  return count >= text.size() ? std::string_view() : text.substr(count);
}

Result<std::string> preprocess(std::string_view contents, const std::string& path,
                               IncludeState& state);

// Handles an include line whose text after "%" is `name`, appending the included
// file's preprocessed text to `out`.
Status appendInclude(std::string_view name, const std::string& path, int line, IncludeState& state,
                     std::string& out) {
  while (name.ends_with('/')) name.remove_suffix(1);
  const std::string included =
      name.starts_with('/') ? std::string(name) : joinPath(dirName(path), name);

  if (++state.includeLines > kMaxIncludeLines) {
    return fail(Error("More than " + std::to_string(kMaxIncludeLines) + " include lines" +
                      atLine(line, path)));
  }
  auto status = statPath(included);
  if (!status) return fail(status.error());
  if (S_ISDIR(status->st_mode)) return fail(included + " isn't a file");

  const FileId id{status->st_dev, status->st_ino};
  if (std::find(state.reading.begin(), state.reading.end(), id) != state.reading.end()) {
    return fail(
        Error("Include cycle" + atLine(line, path) + ": " + included + " is already being read"));
  }
  if (state.reading.size() >= kMaxIncludeDepth) {
    return fail(Error("Includes nested deeper than " + std::to_string(kMaxIncludeDepth) + " files" +
                      atLine(line, path) + ": " + included));
  }
  auto tooLarge = [&] {
    return fail(Error("Included files exceed " + std::to_string(kMaxIncludedBytes) + " bytes" +
                      atLine(line, path) + ": " + included));
  };
  if (status->st_size > kMaxIncludedBytes - state.includedBytes) return tooLarge();

  auto text = readWholeFile(included);
  if (!text) return fail(text.error());
  // The size may have changed since the query, and some files report none.
  if (static_cast<off_t>(text->size()) > kMaxIncludedBytes - state.includedBytes) {
    return tooLarge();
  }
  state.includedBytes += static_cast<off_t>(text->size());

  state.reading.push_back(id);
  const size_t base = state.base;
  state.base = base + out.size();
  auto result = preprocess(*text, included, state);
  state.base = base;
  state.reading.pop_back();
  if (!result) return fail(result.error());
  out += *result;
  return {};
}

Result<std::string> preprocess(std::string_view contents, const std::string& path,
                               IncludeState& state) {
  std::string out;
  // Sized once, as the output of a file without includes is never longer: a
  // growing string would leave copies of the keys of a hand-off behind.
  out.reserve(contents.size());
  // The cut column of the open continued group, or kNoGroup.
  constexpr size_t kNoGroup = std::string_view::npos;
  size_t cut = kNoGroup;
  int lineNumber = 0;
  size_t pos = 0;
  for (bool lastLine = false; !lastLine;) {
    size_t end = contents.find('\n', pos);
    if (end == std::string_view::npos) {
      end = contents.size();
      lastLine = true;
    }
    const std::string_view line = contents.substr(pos, end - pos);
    pos = end + 1;
    if (lineNumber < INT_MAX) ++lineNumber;

    const std::string_view trimmed = trimWhiteSpace(line);
    if (cut == kNoGroup) {
      if (trimmed.starts_with('#') || trimmed.starts_with("//")) continue;
      if (trimmed.starts_with('%')) {
        if (Status added = appendInclude(trimmed.substr(1), path, lineNumber, state, out); !added) {
          return fail(added.error());
        }
        continue;
      }
    }

    const std::string_view right = trimRightBlanks(line);
    if (trimmed.ends_with(" \\")) {
      std::string_view piece = right;
      if (piece.ends_with(" \\")) piece.remove_suffix(2);
      if (cut == kNoGroup) {
        cut = cutColumn(piece);
      } else {
        piece = dropFront(piece, cut);
      }
      if (Status checked = checkJsonError(out, piece, path, lineNumber); !checked) {
        return fail(checked.error());
      }
      noteOrigin(state, out, path, lineNumber);
      out += piece;
      continue;
    }

    if (cut == kNoGroup) {
      if (Status checked = checkJsonError(out, right, path, lineNumber); !checked) {
        return fail(checked.error());
      }
      noteOrigin(state, out, path, lineNumber);
      out += right;
    } else {
      // The closing line of a group joins the string without a junction check.
      noteOrigin(state, out, path, lineNumber);
      out += dropFront(right, cut);
      cut = kNoGroup;
    }
  }
  return out;
}

}  // namespace

Result<std::string> PreprocessJson(std::string_view contents, const std::string& path) {
  IncludeState state;
  return preprocess(contents, path, state);
}

Result<std::string> preprocessWithOrigins(std::string_view contents, const std::string& path,
                                          std::vector<LineOrigin>& origins) {
  IncludeState state;
  state.origins = &origins;
  return preprocess(contents, path, state);
}

const LineOrigin* originOf(const std::vector<LineOrigin>& origins, size_t offset) {
  auto after = std::upper_bound(origins.begin(), origins.end(), offset,
                                [](size_t at, const LineOrigin& o) { return at < o.offset; });
  return after == origins.begin() ? nullptr : &*std::prev(after);
}

Status checkJsonError(std::string_view output, std::string_view piece, const std::string& path,
                      int line) {
  const std::string_view next = trimWhiteSpace(piece);
  if (next.empty()) return {};
  // Only the end of the output matters; its front is trimmed lazily by endsWithKeyword.
  const std::string_view before = trimRightWhiteSpace(output);
  const bool empty = before.empty();
  const char last = empty ? '\0' : before.back();
  auto endsWithOneOf = [&](std::string_view set) {
    return !empty && set.find(last) != std::string_view::npos;
  };

  switch (next.front()) {
    case '{':
    case '[':
      if (empty || endsWithOneOf(",:[")) return {};
      return fail("Invalid left delimiter ({[)" + atLine(line, path));
    case '}':
    case ']':
      if (empty || endsWithOneOf("0123456789\"[]{}") || endsWithKeyword(before)) {
        return {};
      }
      return fail("Invalid right delimiter (}])" + atLine(line, path));
    case '"':
      if (empty || endsWithOneOf(",:[{")) return {};
      return fail("Invalid quotatine mark (\")" + atLine(line, path));
    case ',':
      if (empty || endsWithOneOf("0123456789\"]}") || endsWithKeyword(before)) {
        return {};
      }
      return fail("Invalid comma (,)" + atLine(line, path));
    case ':':
      if (endsWithOneOf("\"")) return {};
      return fail("Invalid colon (:)" + atLine(line, path));
    default:
      return {};
  }
}

}  // namespace kelvane
