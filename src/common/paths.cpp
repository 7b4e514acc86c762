/*
 * Cleans, joins and splits paths as text; only absolutePath asks the system, for the working
 * directory. joinPath and dirName hand their work to cleanPath, so its rules for "." and ".." hold
 * for them too.
 */
#include "common/paths.h"

#include <unistd.h>

#include <vector>

namespace kelvane {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." is kept only at the front of a relative path: "a/../../b" gives "../b", while "/../b"
      // gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/"; cut before it, the empty rest would clean to ".".
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    // The buffer doubles from 4096 bytes while getcwd reports ERANGE; the last try is at 2 MiB.
    if (errno != ERANGE || cwd.size() > (1u << 20)) return fail(Error::fromErrno("getwd"));
    cwd.resize(cwd.size() * 2);
  }
  // Drops the zero padding, which would otherwise stand between directory and name.
  cwd.resize(cwd.find('\0'));
  return joinPath(cwd, path);
}

}  // namespace kelvane
