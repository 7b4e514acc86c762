/*
 * Gathers the process's descriptor count, open-file limit, thread count and resident memory from
 * /proc and the system's limits. readProcessStats counts the descriptors first, then has
 * parseProcStat pick two fields out of the stat text. A failure to list, read or parse fails the
 * whole result, so no half-filled stats are returned.
 */
#include "observe/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "common/files.h"

namespace kelvane {
namespace {

// Field numbers of proc(5), counted from 1 with the state as field 3.
constexpr int kThreadsField = 20;
constexpr int kRssField = 24;

Result<uint64_t> countOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fail(Error::fromErrno("opendir /proc/self/fd"));
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..". With descriptors 0, 1 and 2 open and the directory on 3, count
    // reaches 4 and 3 is returned.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  // The directory's own descriptor was open while it was read.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcStatFields> parseProcStat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  ProcStatFields fields;
  bool haveThreads = false;
  for (int field = 3; field <= kRssField; ++field) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // At the end of the text find_first_of gives npos, which min turns into the remaining size.
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field != kThreadsField && field != kRssField) continue;
    uint64_t number = 0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole field has to be digits: a sign or trailing text such as "12x" makes the parse
    // fail.
    if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    if (field == kThreadsField) {
      fields.threads = number;
      haveThreads = true;
    } else {
      fields.residentPages = number;
    }
  }
  if (!haveThreads) return std::nullopt;
  return fields;
}

Result<ProcessStats> readProcessStats() {
  ProcessStats stats;
  auto descriptors = countOpenDescriptors();
  if (!descriptors) return fail(descriptors.error());
  stats.openDescriptors = *descriptors;
  rlimit limit{};
  // A failed getrlimit is no error here; maxDescriptors then stays 0.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.maxDescriptors = limit.rlim_cur;
  // A stat line is a few hundred bytes.
  auto text = readWholeFile("/proc/self/stat", 64 * 1024);
  if (!text) return fail(text.error());
  const auto fields = parseProcStat(*text);
  if (!fields) return fail("/proc/self/stat: unexpected layout");
  stats.threads = fields->threads;
  // The kernel counts pages: 1000 pages of 4096 bytes give 4096000.
  stats.residentBytes = fields->residentPages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return stats;
}

}  // namespace kelvane
