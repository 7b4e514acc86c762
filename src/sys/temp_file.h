#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// The directory for temporary files: TMPDIR when it is set and not empty, else "/tmp".
std::string tempDirectory();

// Yields the random part of a temporary file name; called again for every name
// that is already taken.
using NameSource = std::function<Result<std::string>()>;

// 16 hex digits from getrandom(2).
Result<std::string> randomNames();

// How many taken names CreateTempByData skips before it gives up.
inline constexpr int kMaxTempNameAttempts = 100;

// The outcome of CreateTempByData: `path` is set as soon as the file exists, also
// when a later step failed, so that the caller can remove it.
struct TempFileResult {
  std::string path;
  Status error;
};

// Creates a new file "<tempDirectory()>/<prefix><random part>" ("/" added only when
// the directory lacks it) exclusively with mode 0600, never following or reusing an
// existing name, writes all of `data`, then sets `mode` and the owner `uid`:`gid`
// through the open descriptor. The first failure is reported.
TempFileResult CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                                std::string_view prefix, const NameSource& names = randomNames);

// Removes `path` when it lies inside the temporary directory, judged on the
// lexically cleaned texts of both; the cleaned path is the one removed. A path
// outside it (or the directory itself) is left alone and gives no error.
Status DeleteTempFiles(const std::string& path);

}  // namespace kelvane
