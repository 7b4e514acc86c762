#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// Lexical clean-up of a path: repeated "/" collapse, "." elements drop, each ".."
// removes the element before it (".." at the root stays at the root). An empty
// path becomes ".". Nothing is resolved on disk.
std::string cleanPath(std::string_view path);

// Joins two paths with one "/" and cleans the result; an empty part is left out,
// so joining "" and "a" gives "a" and joining "" and "" gives "".
std::string joinPath(std::string_view dir, std::string_view name);

// The path without its last element, cleaned: "." when it holds no "/", "/" for
// an entry of the root directory.
std::string dirName(std::string_view path);

// The path made absolute against the current working directory, then cleaned.
Result<std::string> absolutePath(std::string_view path);

}  // namespace kelvane
