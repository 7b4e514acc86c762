/*
 * Looks up and reads files by path, turning a failed system call into an error that names the
 * call, the path and the reason.
 */
#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

namespace kelvane {

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path));
  return st;
}

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path));
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which may overwrite errno.
      Error error = Error::fromErrno("read " + path);
      ::close(fd);
      return fail(error);
    }
    if (n == 0) break;
    // Checked before appending, so data never exceeds maxBytes; a file of exactly maxBytes still
    // passes.
    if (data.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return fail(Error::fromErrno("read " + path, EFBIG));
    }
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kelvane
