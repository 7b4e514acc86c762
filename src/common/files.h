#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace kelvane {

// stat(2) of a path; the error reads "stat <path>: <reason>" and keeps errno.
Result<struct stat> statPath(const std::string& path);

// The whole contents of a file; errors read "open <path>: ..." or "read <path>: ..."
// and keep errno.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace kelvane
