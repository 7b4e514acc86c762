#include "sys/temp_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/paths.h"

namespace kelvane {
namespace {

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether the cleaned `path` names something below the cleaned directory `dir`.
bool liesBelow(const std::string& path, const std::string& dir) {
  if (dir == ".") {
    return path != "." && path.front() != '/' && path != ".." && !path.starts_with("../");
  }
  std::string prefix = dir == "/" ? dir : dir + "/";
  if (path.size() <= prefix.size() || !path.starts_with(prefix)) return false;
  // Only a directory made of ".." elements can be followed by more of them.
  std::string_view rest = std::string_view(path).substr(prefix.size());
  return rest != ".." && !rest.starts_with("../");
}

}  // namespace

std::string tempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::string> randomNames() {
  unsigned char bytes[8];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("getrandom"));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xf];
  }
  return name;
}

TempFileResult CreateTempByData(std::string_view data, mode_t mode, uid_t uid, gid_t gid,
                                std::string_view prefix, const NameSource& names) {
  std::string dir = tempDirectory();
  if (dir.back() != '/') dir += '/';

  std::string path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    if (attempt == kMaxTempNameAttempts) {
      return {"", fail("create temporary file in " + dir + ": every name tried exists", EEXIST)};
    }
    auto part = names();
    if (!part) return {"", fail(part.error())};
    path = dir;
    path += prefix;
    path += *part;
    // O_EXCL fails on any existing entry, a symbolic link included, so nothing
    // planted under the name is followed or truncated.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return {"", fail(Error::fromErrno("open " + path))};
  }

  Status error = writeAll(fd, data, path);
  if (error && fchmod(fd, mode) != 0) error = fail(Error::fromErrno("chmod " + path));
  if (error && fchown(fd, uid, gid) != 0) error = fail(Error::fromErrno("chown " + path));
  // close(2) is not retried: on Linux the descriptor is gone even after EINTR.
  if (close(fd) != 0 && error) error = fail(Error::fromErrno("close " + path));
  return {path, error};
}

Status DeleteTempFiles(const std::string& path) {
  std::string target = cleanPath(path);
  if (!liesBelow(target, cleanPath(tempDirectory()))) return {};
  if (unlink(target.c_str()) != 0) return fail(Error::fromErrno("remove " + target));
  return {};
}

}  // namespace kelvane
