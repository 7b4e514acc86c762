/*
 * Finds the home directory by trying the environment, then the user database, then a shell, and
 * stops at the first usable answer. A getent that is not found, or whose output lacks the needed
 * field, leads on to the shell. Its other failures end the search with their error.
 */
#include "sys/home_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "sys/command.h"

namespace kelvane {
namespace {

std::string_view trimOutput(std::string_view text) {
  constexpr std::string_view kBlanks = "\n\r\t ";
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

}  // namespace

Result<std::string> HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);

  auto entry = runCaptured({"getent", "passwd", std::to_string(::getuid())});
  if (entry) {
    std::string_view line = trimOutput(*entry);
    if (!line.empty()) {
      std::vector<std::string_view> fields;
      // Splitting stops at six fields: "ann:x:1000:1000::/home/ann:/bin/sh" gives "/home/ann" as
      // fields[5], the empty fifth field being counted too.
      while (fields.size() < 6) {
        size_t colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon == std::string_view::npos) break;
        line.remove_prefix(colon + 1);
      }
      if (fields.size() >= 6) return std::string(fields[5]);
    }
  } else if (!entry.error().isNotFound()) {
    return fail(entry.error());
  }

  auto shell = runCaptured({"sh", "-c", "cd && pwd"});
  if (!shell) return fail(shell.error());
  std::string_view dir = trimOutput(*shell);
  if (dir.empty()) return fail("Blank output when reading home directory.");
  return std::string(dir);
}

}  // namespace kelvane
