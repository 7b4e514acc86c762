/*
 * Finds the daemon's control socket, checks who serves it and exchanges the first request and
 * answer line. The order matters: targetOf collects the path and the trusted users, connectTo
 * compares the peer's user with them before a byte is sent, and ask then uses that connection.
 * Failures end the process, so callers handle only success.
 */
#include "ctl/control_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "cli/status.h"
#include "config/read_config.h"
#include "sys/users.h"

namespace kelvane {

void failWith(int code, std::string_view format, const std::string& arg, const Error* error) {
  if (error) {
    CheckError(*error, true, code, optMono, format, arg);
  } else {
    OutputError(true, code, optMono, format, arg);
  }
  ::_exit(code);
}

Target targetOf(const CtlCommand& command, bool configRead) {
  Target target;
  target.trusted = {0, ::geteuid()};
  if (!configRead && command.socket.empty()) readConfig();
  // A configured user that cannot be looked up is left out, which narrows the trusted list but
  // does not stop the command.
  if (configRead || command.socket.empty()) {
    if (!appConfig.User.empty()) {
      if (auto ids = GetUserIds(appConfig.User, appConfig.Group))
        target.trusted.push_back(ids->uid);
    }
  }
  target.path = !command.socket.empty() ? command.socket : appConfig.Control.value_or("");
  // A socket named on the command line alone: its owner is the daemon meant.
  struct stat st {};
  // lstat makes a symbolic link fail the socket test, so the owner of a link is not added.
  if (!configRead && !command.socket.empty() && ::lstat(target.path.c_str(), &st) == 0 &&
      S_ISSOCK(st.st_mode)) {
    target.trusted.push_back(st.st_uid);
  }
  if (target.path.empty()) {
    OutputError(true, 1, optMono, "The configuration %s sets no control socket.", configPath);
  }
  return target;
}

UniqueFd connectTo(const Target& target) {
  auto conn = connectControl(target.path, kConnectMs);
  if (!conn) failWith(4, "No daemon answers on the control socket %s.", target.path, &conn.error());
  auto peer = peerOf(conn->get());
  bool trusted = false;
  // If peerOf failed, no user matches and the connection is refused, with "?" for the user id.
  for (uid_t uid : target.trusted) trusted = trusted || (peer && peer->uid == uid);
  if (!trusted) {
    const Error error("it is served by user id " + (peer ? std::to_string(peer->uid) : "?"));
    failWith(1, "Refused the control socket %s.", target.path, &error);
  }
  return std::move(*conn);
}

std::string ask(const UniqueFd& conn, const Target& target, const std::string& request) {
  if (Status sent = sendText(conn.get(), request + "\n", kConnectMs); !sent) {
    failWith(4, "Failed to send to the control socket %s.", target.path, &sent.error());
  }
  // readLine takes nothing past the newline, so the later lines of a status answer are still there
  // for runStatus to read.
  auto line = readLine(conn.get(), kAnswerMs);
  if (!line) failWith(4, "No answer on the control socket %s.", target.path, &line.error());
  if (line->text.starts_with("error: ")) {
    // 7 is the length of "error: ".
    const Error error(line->text.substr(7));
    failWith(1, "The daemon on %s refused.", target.path, &error);
  }
  return line->text;
}

}  // namespace kelvane
