#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// Resolves a command name as a shell does: a name holding "/" must itself be an
// executable file; any other is searched in the directories of PATH, and a
// match through a relative PATH entry (".", "") is an error, not a result.
Result<std::string> lookPath(std::string_view name);

// The running executable's absolute path from its invocation name: lookPath,
// then made absolute against the working directory.
Result<std::string> executablePath(std::string_view invocationName);

// The absolute directory of the running executable.
Result<std::string> ExecDir(std::string_view invocationName);

}  // namespace kelvane
