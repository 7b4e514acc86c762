#include "ctl/commands.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "common/paths.h"
#include "common/secret.h"
#include "config/read_config.h"
#include "control/unix_socket.h"
#include "ctl/check.h"
#include "sys/exec_dir.h"
#include "sys/launch.h"
#include "sys/users.h"

namespace kelvane {
namespace {

constexpr int kConnectMs = 5000;
constexpr int kAnswerMs = 10000;
// How long reload waits for the new daemon by default, and a stop or drain
// for the daemon to end beyond its own bound.
constexpr int kReloadSeconds = 60;
constexpr int kExitGraceSeconds = 5;

[[noreturn]] void failWith(int code, std::string_view format, const std::string& arg,
                           const Error* error = nullptr) {
  if (error) {
    CheckError(*error, true, code, optMono, format, arg);
  } else {
    OutputError(true, code, optMono, format, arg);
  }
  ::_exit(code);
}

struct Target {
  std::string path;
  std::vector<uid_t> trusted;  // the users whose daemon may answer
};

// The socket that --socket names or the configuration's "control"; the
// daemon answering on it must run as root, as this user, as the
// configuration's user or, for a socket named alone, as the socket's owner.
Target targetOf(const CtlCommand& command, bool configRead) {
  Target target;
  target.trusted = {0, ::geteuid()};
  if (!configRead && command.socket.empty()) readConfig();
  if (configRead || command.socket.empty()) {
    if (!appConfig.User.empty()) {
      if (auto ids = GetUserIds(appConfig.User, appConfig.Group))
        target.trusted.push_back(ids->uid);
    }
  }
  target.path = !command.socket.empty() ? command.socket : appConfig.Control.value_or("");
  // A socket named on the command line alone: its owner is the daemon meant.
  struct stat st {};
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
  for (uid_t uid : target.trusted) trusted = trusted || (peer && peer->uid == uid);
  if (!trusted) {
    const Error error("it is served by user id " + (peer ? std::to_string(peer->uid) : "?"));
    failWith(1, "Refused the control socket %s.", target.path, &error);
  }
  return std::move(*conn);
}

// Sends one request and returns the first line of the answer; an "error: "
// line ends the process with its text.
std::string ask(const UniqueFd& conn, const Target& target, const std::string& request) {
  if (Status sent = sendText(conn.get(), request + "\n", kConnectMs); !sent) {
    failWith(4, "Failed to send to the control socket %s.", target.path, &sent.error());
  }
  auto line = readLine(conn.get(), kAnswerMs);
  if (!line) failWith(4, "No answer on the control socket %s.", target.path, &line.error());
  if (line->text.starts_with("error: ")) {
    const Error error(line->text.substr(7));
    failWith(1, "The daemon on %s refused.", target.path, &error);
  }
  return line->text;
}

// Waits until the daemon at the other end has ended (its end of the socket closes).
bool waitForExit(const UniqueFd& conn, int seconds) {
  auto line = readLine(conn.get(), seconds * 1000);
  return !line && line.error().errnum() == ECONNRESET;
}

std::vector<std::string> splitTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(text.substr(start, tab - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string daysText(const std::string& list) {
  if (list == "-") return "no certificate";
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string days = list.substr(start, comma - start);
    if (!out.empty()) out += ", ";
    out += days.starts_with('-') ? "expired" : days + " days left";
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string kelvaneBeside() {
  auto self = executablePath(invocationName);
  if (!self) return "kelvane";
  return joinPath(dirName(*self), "kelvane");
}

}  // namespace

void runStatus(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  std::string line = ask(conn, target, "status");
  std::string out = "daemon " + line.substr(line.find(' ') + 1) + "\n";
  for (;;) {
    auto next = readLine(conn.get(), kAnswerMs);
    if (!next)
      failWith(4, "The answer on the control socket %s broke off.", target.path, &next.error());
    if (next->text == "ok") break;
    const std::vector<std::string> parts = splitTabs(next->text);
    if (parts.size() < 5 || parts[0] != "tunnel") continue;
    out += parts[1] + "  listen " + parts[2] + "  connections " + parts[3] +
           "  certificates: " + daysText(parts[4]);
    // The counts since the daemon started, from a daemon that sends them.
    if (parts.size() > 5 && !parts[5].empty()) out += "  counts: " + parts[5];
    out += "\n";
  }
  writeOut(out);
  ::_exit(0);
}

void runStop(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  const std::string pid = ask(conn, target, "stop").substr(3);
  if (!waitForExit(conn, kExitGraceSeconds)) {
    OutputError(true, 1, optMono, "Daemon %s did not end.", pid);
  }
  OutputError(false, 0, optMono, "Daemon %s stopped.", pid);
  ::_exit(0);
}

void runDrain(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  std::string request = "drain";
  if (command.timeout) request += " " + std::to_string(*command.timeout);
  const std::string answer = ask(conn, target, request);
  OutputError(false, 0, optMono, "Draining: %s open connections.",
              answer.substr(answer.rfind(' ') + 1));
  const int bound = command.timeout.value_or(appConfig.DrainTimeout.value_or(kDefaultDrainTimeout));
  if (!waitForExit(conn, bound + kExitGraceSeconds)) {
    OutputError(true, 1, optMono, "The daemon on %s did not end.", target.path);
  }
  OutputError(false, 0, optMono, "Drained and ended.");
  ::_exit(0);
}

void runReload(const CtlCommand& command) {
  runCheck();
  const Target target = targetOf(command, true);
  if (!appConfig.Control.has_value()) {
    OutputError(true, 1, optMono,
                "The configuration sets no control socket: a reload takes the listeners over "
                "through it.");
  }
  // Asked before anything starts, so that a reload under way, or no daemon,
  // stops this one with the old daemon untouched.
  UniqueFd watch = connectTo(target);
  const std::string watching = ask(watch, target, "watch");
  const std::string oldPid = watching.substr(watching.find(' ') + 1);

  HandOff handOff = prepareHandOff(appConfig);
  LaunchOptions options;
  options.executable = kelvaneBeside();
  options.announceMainPid = false;
  const pid_t started = launchDaemon(handOff, options);

  const int seconds = command.timeout.value_or(kReloadSeconds);
  auto outcome = readLine(watch.get(), seconds * 1000);
  if (!outcome) {
    // The new daemon may have ended before it reached the socket.
    int status = 0;
    if (::waitpid(started, &status, WNOHANG) == started) {
      const Error error("it ended with status " + std::to_string(WIFEXITED(status)
                                                                     ? WEXITSTATUS(status)
                                                                     : 128 + WTERMSIG(status)));
      failWith(1, "Reload failed: the new daemon did not take over; daemon %s goes on.", oldPid,
               &error);
    }
    failWith(1, "Reload failed: no outcome from daemon %s.", oldPid, &outcome.error());
  }
  if (outcome->text.starts_with("taken-over ")) {
    const std::string newPid = outcome->text.substr(11);
    if (newPid != std::to_string(started)) {
      const Error error("daemon " + newPid + ", not the one started (" + std::to_string(started) +
                        "), took over");
      failWith(1, "Reload failed: another start took over from daemon %s.", oldPid, &error);
    }
    OutputError(false, 0, optMono, "Reloaded: daemon %s took over from daemon %s.", newPid, oldPid);
    ::_exit(0);
  }
  const Error error(outcome->text.starts_with("failed ") ? outcome->text.substr(7) : outcome->text);
  failWith(1, "Reload failed; daemon %s goes on.", oldPid, &error);
}

}  // namespace kelvane
