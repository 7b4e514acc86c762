/*
 * Builds a status line, plain or coloured, and sends it to standard error. The code and the exit
 * flag choose prefix and colours; formatting and emitting are separate steps, so the line is
 * complete before its first byte is written.
 */
#include "cli/status.h"

#include <unistd.h>

#include "cli/build_number.h"
#include "common/io.h"

KELVANE_REVISION_STAMP("$Rev: 5502 $");

namespace kelvane {
namespace {

struct LineKind {
  const char* prefix;
  const char* prefixColor;
  const char* messageColor;
};

// Code 0 is tested first, so it gives SUCCESS even when the exit flag is set.
LineKind kindOf(bool exitFlag, int code) {
  if (code == 0) return {"SUCCESS: ", "38;5;22", "38;5;28"};
  if (exitFlag) return {"ABORTED: ", "38;5;124", "38;5;9"};
  return {"WARNING: ", "38;5;166", "38;5;208"};
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skips what was just inserted: the replacement contains `from` again, so searching it would
    // never end.
    pos += to.size();
  }
}

}  // namespace

std::string formatStatusLine(bool exitFlag, int code, bool mono, std::string_view format,
                             std::span<const FormatArg> args, const Error* error) {
  const LineKind kind = kindOf(exitFlag, code);
  if (mono) {
    std::string line = kind.prefix + formatMessage(format, args);
    if (error) line += "\n         Error: " + error->text() + ".";
    return line + "\n";
  }
  // Each argument gets its own colour, after which the message colour resumes.
  const std::string resume = std::string("\x1b[") + kind.messageColor + "m";
  // Colours go into the format before the arguments are filled in, so a "%s" inside an argument's
  // text is left alone. For a warning, "%d" becomes "\x1b[38;5;36m%d\x1b[38;5;208m".
  std::string coloured(format);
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

void emitStatusLine(const std::string& line, bool exitFlag, int code) {
  writeErr(line);
  if (exitFlag) {
    writeOut("\n");
    ::_exit(code);
  }
}

}  // namespace kelvane
