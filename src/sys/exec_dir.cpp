/*
 * Turns a command name into a path in layers: a search in the manner of a shell, its result made
 * absolute, then the directory part of that. An error from the search passes through the upper
 * layers unchanged. Nothing is cached, so each call reads PATH and the file system again.
 */
#include "sys/exec_dir.h"

#include <sys/stat.h>

#include <cstdlib>

#include "common/paths.h"

namespace kelvane {
namespace {

// 0 when `path` is an executable regular file, else the errno that says why not.
int checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  // One execute bit of the three is enough, so a file with mode 0100 that belongs to another user
  // passes here and can still fail when run.
  if ((st.st_mode & 0111) == 0) return EACCES;
  return 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  const std::string quoted = "exec: \"" + std::string(name) + "\"";
  if (name.empty()) return fail(quoted + ": executable file not found in $PATH", ENOENT);
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = checkExecutable(path)) return fail(Error::fromErrno(quoted, err));
    return path;
  }
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "";
  for (;;) {
    size_t colon = dirs.find(':');
    // Without a colon, substr takes all that is left: "/bin:" gives "/bin" and then an empty
    // entry. An unset PATH also gives one empty entry.
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry means the current directory, as in a shell.
    std::string path = joinPath(dir.empty() ? "." : dir, name);
    if (checkExecutable(path) == 0) {
      // A relative match ends the search, even if a later absolute directory holds the same name.
      if (dir.empty() || dir.front() != '/') {
        return fail(quoted + ": cannot run executable found relative to current directory");
      }
      return path;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(quoted + ": executable file not found in $PATH", ENOENT);
}

Result<std::string> executablePath(std::string_view invocationName) {
  auto found = lookPath(invocationName);
  if (!found) return found;
  return absolutePath(*found);
}

Result<std::string> ExecDir(std::string_view invocationName) {
  auto path = executablePath(invocationName);
  if (!path) return path;
  return dirName(*path);
}

}  // namespace kelvane
