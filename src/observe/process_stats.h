#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// What the scrape page tells of the process itself.
struct ProcessStats {
  uint64_t openDescriptors = 0;
  uint64_t maxDescriptors = 0;  // the soft limit on open files
  uint64_t residentBytes = 0;
  uint64_t threads = 0;
};

// Reads them from /proc/self and the limits of this process.
Result<ProcessStats> readProcessStats();

struct ProcStatFields {
  uint64_t threads = 0;
  uint64_t residentPages = 0;
};

// The thread count and resident pages of a /proc/<pid>/stat text. The command
// name in parentheses may itself hold blanks and ")", so fields are counted
// from the last ")".
std::optional<ProcStatFields> parseProcStat(std::string_view text);

}  // namespace kelvane
