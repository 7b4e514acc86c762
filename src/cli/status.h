#pragma once

#include <cstdint>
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
// Where standard error is the journal, each of its lines starts with its
// syslog priority (see linesWithPriority).
void emitStatusLine(const std::string& line, bool exitFlag, int code);

// Decides, once at start and before any thread, whether standard error is the
// journal: JOURNAL_STREAM holds the "DEV:INODE" of standard error's file.
void detectJournal();

// Whether `journalStream` (JOURNAL_STREAM's text, may be null) names the file
// whose device and inode number these are.
bool namesJournalStream(const char* journalStream, uint64_t device, uint64_t inode);

// `line` with the syslog priority of its kind before each of its lines, so
// that the journal files them all under it and shows the text unchanged:
// "<3>" for an abort, "<4>" for a warning, "<6>" for the rest.
std::string linesWithPriority(const std::string& line, bool exitFlag, int code);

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
