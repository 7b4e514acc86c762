#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cli/format.h"
#include "common/error.h"

namespace kelvane {

// The text of one status line, newline included. The kind follows from the code
// (0: success) and then the exit flag (abort or warning). With `error` set, its
// text is appended as the indented "Error: ..." suffix, never read as a format.
std::string formatStatusLine(bool exitFlag, int code, bool mono, std::string_view format,
                             std::span<const FormatArg> args, const Error* error);

// Writes a finished status line in one write(2); with `exitFlag` it then writes
// "\n" on standard output and ends the process with `code` at once (_exit).
void emitStatusLine(const std::string& line, bool exitFlag, int code);

// Prints one status line on standard error; ends the process when `exitFlag`.
// Safe from any thread: the line goes out in a single write.
template <typename... Args>
void OutputError(bool exitFlag, int code, bool mono, std::string_view format, Args&&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  emitStatusLine(
      formatStatusLine(exitFlag, code, mono, format, std::span(list, sizeof...(Args)), nullptr),
      exitFlag, code);
}

// Does nothing and returns false when `status` succeeded; otherwise prints the
// status line of OutputError with the error's text added and returns true
// (unless `exitFlag` ended the process).
template <typename... Args>
bool CheckError(const Status& status, bool exitFlag, int code, bool mono, std::string_view format,
                Args&&... args) {
  if (status) return false;
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  emitStatusLine(formatStatusLine(exitFlag, code, mono, format, std::span(list, sizeof...(Args)),
                                  &status.error()),
                 exitFlag, code);
  return true;
}

// Prints the status line of OutputError with the error's text added.
template <typename... Args>
void CheckError(const Error& error, bool exitFlag, int code, bool mono, std::string_view format,
                Args&&... args) {
  CheckError(Status(std::unexpected(error)), exitFlag, code, mono, format,
             std::forward<Args>(args)...);
}

// The outcome of a result without its value, for CheckError.
template <typename T>
Status errorOf(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

}  // namespace kelvane
