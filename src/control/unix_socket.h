#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace kelvane {

// The longest request or answer line either side reads; more is refused.
inline constexpr size_t kMaxControlLine = 4096;

// Connects to the Unix stream socket at `path` within `timeoutMs`. A missing
// path keeps ENOENT and a socket nobody listens on ECONNREFUSED.
Result<UniqueFd> connectControl(const std::string& path, int timeoutMs);

// Binds and listens on a new socket at `path` (mode 0600). A socket left there
// by a daemon that has ended (nothing accepts on it) is replaced; any other
// file, or a socket that answers, is an error and stays as it is.
Result<UniqueFd> bindControlSocket(const std::string& path);

// Writes all of `text` on a socket within `timeoutMs`, with `passFd` (when
// not -1) passed alongside its first byte.
Status sendText(int fd, std::string_view text, int timeoutMs, int passFd = -1);

// One non-blocking send of `text` from byte `sent` on, carrying `passFd` (when
// not -1) with the line's first byte: sendmsg's result, errno set on failure.
ssize_t sendSome(int fd, std::string_view text, size_t sent, int passFd);

// One line read from a socket (the "\n" dropped) and the descriptors passed
// with its bytes, which the caller then owns.
struct ReceivedLine {
  std::string text;
  std::vector<UniqueFd> fds;
};

// Reads byte by byte up to "\n", so that no byte of the next line (nor its
// descriptors) is taken: for the short exchanges of the control socket only.
// An end of stream before "\n", more than kMaxControlLine bytes or no byte
// within `timeoutMs` is an error.
Result<ReceivedLine> readLine(int fd, int timeoutMs);

// The user and process at the other end of a connected Unix socket.
struct PeerIds {
  uid_t uid;
  pid_t pid;
};
Result<PeerIds> peerOf(int fd);

}  // namespace kelvane
