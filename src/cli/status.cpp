/*
 * Builds status lines, writes them to standard error and, when asked, ends the process. Text and
 * output are separate steps: formatStatusLine produces the finished line, and emitStatusLine adds
 * journal priorities if needed, writes it and may exit. The two share toJournal, which
 * detectJournal must set beforehand; until then lines go out without priorities.
 */
#include "cli/status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cli/build_number.h"
#include "common/io.h"

KELVANE_REVISION_STAMP("$Rev: 5502 $");

namespace kelvane {
namespace {

// Colours are bare parameter lists, so the caller can add ";1" for bold before the closing "m".
struct LineKind {
  const char* prefix;
  const char* prefixColor;
  const char* messageColor;
};

// The code is tested before the flag, so an exit with code 0 reads "SUCCESS: " and still ends the
// process.
LineKind kindOf(bool exitFlag, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (exitFlag) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  // Skipping past the inserted text is essential: the replacements contain the verb they replace,
  // so searching from the same place would never end.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

std::string formatStatusLine(bool exitFlag, int code, bool mono, std::string_view format,
                             std::span<const FormatArg> args, const Error* error) {
  const LineKind kind = kindOf(exitFlag, code);
  if (mono) {
    std::string line = kind.prefix + formatMessage(format, args);
    // Nine spaces match the nine characters of every prefix, which puts "Error:" under the start
    // of the message.
    if (error) line += "\n         Error: " + error->text() + ".";
    return line + "\n";
  }
  // Each argument gets its own colour, after which the message colour resumes.
  const std::string resume = std::string("\x1b[") + kind.messageColor + "m";
  std::string coloured(format);
  // Colours go into the format before the arguments do, so a "%d" inside an argument's text is not
  // coloured.
  replaceAll(coloured, "%s", "\x1b[38;5;32m%s" + resume);
  replaceAll(coloured, "%d", "\x1b[38;5;36m%d" + resume);
  replaceAll(coloured, "%v", "\x1b[38;5;2m%v" + resume);
  std::string line = std::string("\x1b[") + kind.prefixColor + ";1m" + kind.prefix + "\x1b[0;" +
                     kind.messageColor + "m" + formatMessage(coloured, args);
  if (error) {
    line += "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196m" + error->text() +
            "\x1b[38;5;196m.";
  }
  return line + "\x1b[0m\n";
}

namespace {

// Set by detectJournal before any thread starts; only read afterwards.
bool toJournal = false;

// The whole text must be digits: "12x" stops early, and a sign or a value beyond 64 bits fails.
bool readNumber(std::string_view text, uint64_t& number) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

bool namesJournalStream(const char* journalStream, uint64_t device, uint64_t inode) {
  if (!journalStream) return false;
  const std::string_view text(journalStream);
  const size_t colon = text.find(':');
  uint64_t named[2];
  return colon != std::string_view::npos && readNumber(text.substr(0, colon), named[0]) &&
         readNumber(text.substr(colon + 1), named[1]) && named[0] == device && named[1] == inode;
}

void detectJournal() {
  struct stat standardError {};
  // Comparing with the real descriptor matters because a child inherits the variable even when its
  // standard error is redirected.
  toJournal =
      ::fstat(2, &standardError) == 0 &&
      namesJournalStream(std::getenv("JOURNAL_STREAM"), standardError.st_dev, standardError.st_ino);
}

std::string linesWithPriority(const std::string& line, bool exitFlag, int code) {
  const char* priority = code == 0 ? "<6>" : exitFlag ? "<3>" : "<4>";
  std::string marked;
  marked.reserve(line.size() + 8);
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find('\n', start);
    // Keeps the newline with its line; a last line without one runs to the end of the text.
    end = end == std::string::npos ? line.size() : end + 1;
    marked += priority;
    marked.append(line, start, end - start);
    start = end;
  }
  return marked;
}

void emitStatusLine(const std::string& line, bool exitFlag, int code) {
  writeErr(toJournal ? linesWithPriority(line, exitFlag, code) : line);
  if (exitFlag) {
    writeOut("\n");
    ::_exit(code);
  }
}

}  // namespace kelvane
