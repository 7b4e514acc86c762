#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// Turns a configuration file's text into plain JSON.
Result<std::string> PreprocessJson(std::string_view contents, const std::string& path);

}  // namespace kelvane
