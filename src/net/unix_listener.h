#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace kelvane {

// A listen side whose address is "unix:/path": a Unix stream socket, created by
// the daemon (so owned by its user), with the mode of "unix-mode" when set.

// The mode of a "unix-mode" text: three or four octal digits ("0660", "660").
Result<mode_t> unixSocketMode(const std::string& text);

// Listens at `path`. A socket file left there by a daemon that died (nothing
// accepts on it) is replaced; one that something serves, and any file that is
// not a socket, are errors and stay. The descriptor is held as a TCP acceptor,
// whose accepts and reads serve it all the same.
Result<asio::ip::tcp::acceptor> openUnixListener(const asio::any_io_executor& executor,
                                                 const std::string& path,
                                                 std::optional<mode_t> mode);

// Which file a socket path names: kept to remove only that very file later.
struct SocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// Counts the socket file at `path`, whose listener a daemon handed over, as
// this process's own, for removeUnixSockets. Thread-safe.
void adoptUnixSocket(const std::string& path);

// The socket files this process created or adopted, to pass on with their
// listeners at a takeover. Thread-safe.
std::vector<SocketFile> ownedUnixSockets();

// Removes `file` while its path still names that very file: the socket of a
// listener handed over that the new configuration no longer has.
void removeSocketFile(const SocketFile& file);

// Removes the socket files the listeners above created or adopted, each only
// while the path still names that very file. For a clean end of the process;
// after a takeover, disownUnixSockets has left them to the daemon taking over,
// which serves them. Thread-safe.
void removeUnixSockets();
void disownUnixSockets();

}  // namespace kelvane
