#pragma once

#include <string_view>

namespace kelvane {

// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows,
// retrying on EINTR; returns false when a write fails. Output goes straight to
// the descriptor, so nothing is lost when the process ends with _exit.
bool writeAll(int fd, std::string_view data);

// Shorthands for standard output and standard error.
inline bool writeOut(std::string_view data) { return writeAll(1, data); }
inline bool writeErr(std::string_view data) { return writeAll(2, data); }

}  // namespace kelvane
