/*
 * Carries short text lines, and descriptors travelling with them, over Linux Unix stream sockets.
 * connectControl and bindControlSocket give non-blocking, close-on-exec sockets, and the second
 * uses the first to learn whether a socket already at its path is still served. sendText and
 * readLine try the system call first and turn to waitFor only when it cannot go on, against a
 * deadline fixed at entry. No state is kept between calls. Callers branch on the errno of some
 * errors, such as ECONNREFUSED and ECONNRESET.
 */
#include "control/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kelvane {
namespace {

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The limit keeps at least one byte of the zeroed sun_path as the closing NUL: with Linux's
  // 108-byte array, 107 bytes pass and 108 are refused.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    return fail("control socket path " + path + ": empty or longer than " +
                std::to_string(sizeof address.sun_path - 1) + " bytes");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Waits until `fd` is ready for `events` or the deadline passes.
Status waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the wait. poll therefore never
    // gets a negative time-out, which would mean waiting without end.
    if (left.count() <= 0) return fail("timed out", ETIMEDOUT);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // POLLERR and POLLHUP count as ready too: the caller's next call on the socket has to find out
    // what happened.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return fail(Error::fromErrno("poll"));
  }
}

}  // namespace

Result<UniqueFd> connectControl(const std::string& path, int timeoutMs) {
  auto address = addressOf(path);
  if (!address) return fail(address.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::fromErrno("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      return fail(Error::fromErrno("connect " + path));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (Status ready = waitFor(fd.get(), POLLOUT, deadline); !ready) {
      return fail(ready.error().wrap("connect " + path));
    }
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) return fail(Error::fromErrno("connect " + path, error));
  }
  return fd;
}

Result<UniqueFd> bindControlSocket(const std::string& path) {
  auto address = addressOf(path);
  if (!address) return fail(address.error());
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at this path is refused as no socket instead
  // of being removed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail("control socket path " + path + " exists and is not a socket", EEXIST);
    }
    auto answering = connectControl(path, 1000);
    if (answering) return fail("control socket " + path + " is in use", EADDRINUSE);
    // A time-out or a permission error does not show that the socket is dead, so only ECONNREFUSED
    // leads on to the unlink.
    if (answering.error().errnum() != ECONNREFUSED) return fail(answering.error());
    // Nothing listens: a daemon that ended left it behind.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(Error::fromErrno("remove stale control socket " + path));
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Error::fromErrno("socket"));
  // Created 0600 from the start: the peer check is the gate, the mode a second one.
  const mode_t before = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  // Saved before later calls can change errno. The umask is process-wide, so it is put back before
  // the result of bind can cause a return.
  const int bindErrno = errno;
  ::umask(before);
  if (bound != 0) return fail(Error::fromErrno("bind " + path, bindErrno));
  if (::listen(fd.get(), 16) != 0) return fail(Error::fromErrno("listen " + path));
  return fd;
}

ssize_t sendSome(int fd, std::string_view text, size_t sent, int passFd) {
  iovec io{const_cast<char*>(text.data() + sent), text.size() - sent};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // Once a byte has gone, the descriptor went with it, so later calls leave it out and the peer
  // gets it once; a retry still at byte 0 attaches it again.
  if (passFd >= 0 && sent == 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
  }
  // With MSG_NOSIGNAL a closed peer gives EPIPE instead of a SIGPIPE, which by default ends the
  // process.
  return ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Status sendText(int fd, std::string_view text, int timeoutMs, int passFd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  // If the first call takes 4 of 10 bytes, the second starts at byte 4 without the descriptor. An
  // empty text returns at once and passFd is not sent.
  while (sent < text.size()) {
    const ssize_t n = sendSome(fd, text, sent, passFd);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(Error::fromErrno("send"));
    if (Status ready = waitFor(fd, POLLOUT, deadline); !ready) return fail(ready.error());
  }
  return {};
}

Result<ReceivedLine> readLine(int fd, int timeoutMs) {
  // One deadline covers the whole line, not each byte, but it is looked at only when no byte is
  // ready.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  ReceivedLine line;
  for (;;) {
    char byte = 0;
    iovec io{&byte, 1};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return fail(Error::fromErrno("receive"));
      if (Status ready = waitFor(fd, POLLIN, deadline); !ready) return fail(ready.error());
      continue;
    }
    // Descriptors go into line before the checks below, so no early return leaves one without an
    // owner.
    for (cmsghdr* h = CMSG_FIRSTHDR(&message); h; h = CMSG_NXTHDR(&message, h)) {
      if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
      // CMSG_LEN(0) is the header alone: on 64-bit Linux two descriptors give a cmsg_len of 24,
      // and (24 - 16) / 4 is 2.
      const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed = -1;
        std::memcpy(&passed, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
        line.fds.emplace_back(passed);
      }
    }
    // waitForExit in the ctl commands takes this errno as the sign that the daemon has ended, so
    // stop and drain depend on it.
    if (n == 0) return fail("the other end closed the connection", ECONNRESET);
    if (byte == '\n') return line;
    // Tested after the newline, so 4096 bytes and their "\n" pass while a 4097th byte of text
    // fails.
    if (line.text.size() >= kMaxControlLine) return fail("line too long", EMSGSIZE);
    line.text += byte;
  }
}

Result<PeerIds> peerOf(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel supplies these ids, not the peer, so connectTo can compare them with its trusted
  // users.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return fail(Error::fromErrno("SO_PEERCRED"));
  }
  return PeerIds{credentials.uid, credentials.pid};
}

}  // namespace kelvane
