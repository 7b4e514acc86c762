#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace kelvane {

// Runs a command found through PATH with the given arguments (argv[0] is the
// name), standard input and error on /dev/null, and returns what it wrote on
// standard output. A non-zero exit is an error "exit status N"; a name that
// PATH does not resolve is the lookPath error (errno ENOENT).
Result<std::string> runCaptured(const std::vector<std::string>& argv);

}  // namespace kelvane
