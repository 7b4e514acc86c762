#pragma once

#include <string>

#include "common/error.h"

namespace kelvane {

// The current user's home directory: HOME when set and not empty, else the
// password database through "getent passwd <uid>", else "sh -c 'cd && pwd'".
Result<std::string> HomeDir();

}  // namespace kelvane
