#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "control/unix_socket.h"
#include "ctl/ctl_options.h"

namespace kelvane {

// kelvanectl's side of the control socket, shared by its commands.

// How long kelvanectl waits to connect, and for each line of an answer.
inline constexpr int kConnectMs = 5000;
inline constexpr int kAnswerMs = 10000;

// Prints an abort line (with `error` on its second line) and ends with `code`.
[[noreturn]] void failWith(int code, std::string_view format, const std::string& arg,
                           const Error* error = nullptr);

// The socket to talk to and the users whose daemon may answer on it.
struct Target {
  std::string path;
  std::vector<uid_t> trusted;
};

// The socket that --socket names or the configuration's "control"; the
// daemon answering on it must run as root, as this user, as the
// configuration's user or, for a socket named alone, as the socket's owner.
// `configRead`: the configuration is in appConfig already.
Target targetOf(const CtlCommand& command, bool configRead);

// Connects to the target, or ends the process (4: no daemon, 1: an untrusted one).
UniqueFd connectTo(const Target& target);

// Sends one request and returns the first line of the answer; an "error: "
// line ends the process with its text.
std::string ask(const UniqueFd& conn, const Target& target, const std::string& request);

}  // namespace kelvane
