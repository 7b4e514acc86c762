/*
 * Creates listening Unix sockets and keeps account of their files, so that a later cleanup removes
 * only what belongs to this process. openUnixListener clears a stale socket away, then binds, sets
 * the mode, listens and records the file's device and inode in `created`. Adopted sockets join the
 * same list. removeUnixSockets works through that list, and disownUnixSockets empties it, after
 * which there is nothing left to remove.
 */
#include "net/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelvane {
namespace {

// Written while tunnels start, on their loops; read once at the end.
std::mutex createdMutex;
std::vector<SocketFile> created;

Error systemError(const std::string& what, int error) {
  return Error(what + ": " + std::strerror(error), error);
}

// Whether something accepts on the socket at `address`; an error for a
// socket that cannot be probed (no permission, say), which is then kept.
Result<bool> isServed(const sockaddr_un& address, const std::string& what) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail(systemError(what + ": socket", errno));
  const int status = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved at once, because close may change errno.
  const int error = errno;
  ::close(probe);
  // EAGAIN comes from a full accept queue, so there is a listener behind it. ECONNREFUSED means
  // the file is there but nobody listens.
  if (status == 0 || error == EAGAIN) return true;
  if (error == ECONNREFUSED) return false;
  return fail(systemError(what + ": probe of the socket there", error));
}

}  // namespace

Result<mode_t> unixSocketMode(const std::string& text) {
  const bool octal =
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
  // A fourth digit must be a leading zero: "0660" and "660" both give 432, while "1660" is
  // refused. With only octal digits left, stoul cannot throw.
  if ((text.size() != 3 && text.size() != 4) || !octal || (text.size() == 4 && text[0] != '0')) {
    return fail("listen unix-mode is \"" + text + "\", not an octal mode from \"000\" to \"0777\"");
  }
  return static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

Result<asio::ip::tcp::acceptor> openUnixListener(const asio::any_io_executor& executor,
                                                 const std::string& path,
                                                 std::optional<mode_t> mode) {
  const std::string what = "listen unix " + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for a closing zero byte. An empty one would name no file: on Linux a
  // leading zero byte marks an abstract address.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail(what + ": the path is empty or longer than a socket address holds");
  }
  std::copy(path.begin(), path.end(), address.sun_path);

  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0) {
    if (!S_ISSOCK(found.st_mode)) {
      return fail(Error(what + ": a file that is not a socket is in the way", EEXIST));
    }
    auto served = isServed(address, what);
    if (!served) return fail(served.error());
    if (*served) return fail(systemError(what + ": bind", EADDRINUSE));
    // ENOENT is no error here: the file is already gone, as wanted.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(systemError(what + ": removing the stale socket", errno));
    }
  }

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(systemError(what + ": socket", errno));
  // `error` is a copy of errno taken before close and unlink can change it. `bound` is false until
  // bind succeeds, as a file at the path is then not this socket's.
  auto failWith = [&](const std::string& step, int error, bool bound) {
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    return fail(systemError(what + ": " + step, error));
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failWith("bind", errno, false);
  }
  // Before listen: until then no client can connect, whatever the mode was.
  if (mode && ::chmod(path.c_str(), *mode) != 0) return failWith("chmod", errno, true);
  // Device and inode identify the file that bind made; the path alone could name another one
  // later.
  struct stat made {};
  if (::lstat(path.c_str(), &made) != 0) return failWith("stat", errno, true);
  if (::listen(fd, SOMAXCONN) != 0) return failWith("listen", errno, true);

  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  // On failure the acceptor has not taken the descriptor, so failWith still has to close it.
  acceptor.assign(asio::ip::tcp::v6(), fd, ec);
  if (ec) return failWith(ec.message(), ec.value(), true);
  std::lock_guard lock(createdMutex);
  created.push_back({path, made.st_dev, made.st_ino});
  return acceptor;
}

// A path that is gone or names no socket is passed over silently.
void adoptUnixSocket(const std::string& path) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0 || !S_ISSOCK(now.st_mode)) return;
  std::lock_guard lock(createdMutex);
  created.push_back({path, now.st_dev, now.st_ino});
}

std::vector<SocketFile> ownedUnixSockets() {
  std::lock_guard lock(createdMutex);
  return created;
}

void removeSocketFile(const SocketFile& file) {
  struct stat now {};
  // If another process has put its own socket at the path, the inode differs and the file stays.
  if (::lstat(file.path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_dev == file.device &&
      now.st_ino == file.inode) {
    ::unlink(file.path.c_str());
  }
}

void removeUnixSockets() {
  std::lock_guard lock(createdMutex);
  for (const SocketFile& socket : created) removeSocketFile(socket);
}

void disownUnixSockets() {
  std::lock_guard lock(createdMutex);
  created.clear();
}

}  // namespace kelvane
