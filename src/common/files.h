#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace kelvane {

// stat(2) of a path; the error reads "stat <path>: <reason>" and keeps errno.
Result<struct stat> statPath(const std::string& path);

// Configuration, certificate and key files are small; a read stops with EFBIG
// past this many bytes, so a device such as /dev/zero cannot exhaust memory.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;

// The whole contents of a file; errors read "open <path>: ..." or "read <path>: ..."
// and keep errno.
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes = kMaxFileBytes);

}  // namespace kelvane
