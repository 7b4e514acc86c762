#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// The longest answer GetPassword takes, in bytes before the "\n". A longer line
// is read to its end (so the next prompt starts on the next line) and fails; at
// most kMaxDiscardedBytes more are read looking for that end, so that an endless
// input such as /dev/zero cannot keep the prompt busy for ever.
inline constexpr size_t kMaxPasswordBytes = 4096;
inline constexpr size_t kMaxDiscardedBytes = size_t{64} << 10;

// What GetPassword read. On failure `answer` may still hold the text read so far;
// callers are expected to ignore it.
struct PasswordAnswer {
  std::string answer;
  Status error;
};

// Asks for one pass phrase: writes `prompt` (if not empty) to `writerFd`, reads
// one line from fd 0, one byte at a time so nothing past its "\n" is taken, and
// returns it trimmed of white space as the configuration text counts it (ASCII and
// Unicode White_Space in UTF-8, common/white_space.h). Every return writes one
// "\n" to `writerFd` after the prompt.
//
// When fd 0 is a character device the answer is read with echo off: O_NONBLOCK
// is cleared on fds 0-2 and `sttyPath` runs as "stty -echo" before the read and
// "stty echo" after it (fds 0-2 inherited, empty environment, status ignored).
// A SIGINT, SIGTERM, SIGQUIT or SIGHUP that would end the process while the
// terminal path waits first restores echo, then ends the process as that signal
// does. Otherwise no child runs. Nothing else in the process may read fd 0.
//
// REQUIRES: no other threads, or those four signals blocked in all of them; the
// signals are caught through a signalfd of the calling thread.
//
// Errors:
//   "password: stat standard input: REASON"        fd 0 unusable; nothing read
//   "password: watch signals: REASON"              nothing read
//   "password: start STTY: REASON"                 (before the read: nothing read)
//   "password: wait for STTY: REASON"              (before the read: nothing read,
//                                                  and "stty echo" runs, since
//                                                  "stty -echo" may have run)
//   "password: read standard input: REASON"        errno kept
//   "password: end of input"                       end of input before a "\n"
//   "password: answer longer than 4096 bytes"      the answer is then empty
// After the read, a read error ranks above a failure of "stty echo".
PasswordAnswer GetPassword(std::string_view prompt, int writerFd,
                           const std::string& sttyPath = "/bin/stty");

}  // namespace kelvane
