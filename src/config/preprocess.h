#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kelvane {

// Turns a configuration file into plain JSON text for the decoder. The file may hold
// whole-line comments ("#" or "//"), include lines ("%" and a path, relative to the
// directory of `path`) and string values continued over lines ending in " \". The kept
// lines are joined with nothing between them, and every junction between lines is
// tested by checkJsonError so that a misplaced delimiter is reported with its file and
// line. `path` names the file that `contents` came from; only included files are read.
//
// Errors from querying or reading an included file come back unchanged (a missing
// file stays isNotFound()). An included directory gives "<path> isn't a file". An
// include cycle, includes nested deeper than 32 files, more than 10000 include lines
// or more than 64 MiB of included files in one call end with an error naming the
// file and line of the include line. A middle or closing line of a continued group
// that is shorter than the group's cut column contributes nothing.
Result<std::string> PreprocessJson(std::string_view contents, const std::string& path);

// Where a kept line starts in the preprocessed text: its offset there, the
// file it came from and its line number in that file.
struct LineOrigin {
  size_t offset;
  std::string path;
  int line;
};

// PreprocessJson that also records the origin of every kept line, in offset order.
Result<std::string> preprocessWithOrigins(std::string_view contents, const std::string& path,
                                          std::vector<LineOrigin>& origins);

// The origin of the line that holds `offset` of the preprocessed text; null
// before the first kept line.
const LineOrigin* originOf(const std::vector<LineOrigin>& origins, size_t offset);

// The junction check: may `piece` (about to be appended at line `line` of `path`) follow
// `output`? Both are looked at without surrounding white space; an empty piece always
// may. The first character of the piece decides which ending of the output it needs.
// A "}", "]" or "," may follow an output of at least five bytes that ends in true, false
// or null, in any letter case (so a whole output of just "true" or "null" is refused,
// like any bare keyword before a closer).
Status checkJsonError(std::string_view output, std::string_view piece, const std::string& path,
                      int line);

}  // namespace kelvane
