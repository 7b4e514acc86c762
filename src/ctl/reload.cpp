#include "ctl/reload.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/paths.h"
#include "common/secret.h"
#include "config/read_config.h"
#include "control/takeover.h"
#include "control/unix_socket.h"
#include "ctl/check.h"
#include "ctl/control_client.h"
#include "daemon/launch.h"
#include "sys/exec_dir.h"
#include "sys/proc_attr.h"

namespace kelvane {
namespace {

// How long reload waits for the new daemon by default, and for each line
// of the old daemon's hand-over and answer to the commit.
constexpr int kReloadSeconds = 60;
constexpr int kHandoverLineMs = 5000;
// How often the watch of the new daemon looks whether it has ended.
constexpr int kWatchSliceMs = 100;
constexpr int kServingMs = 10000;

std::string kelvaneBeside() {
  auto self = executablePath(invocationName);
  if (!self) return "kelvane";
  return joinPath(dirName(*self), "kelvane");
}

// Descriptors received from the daemon must land above the standard streams,
// which the new daemon gets anew.
void openStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// This process's environment with the old daemon's NOTIFY_SOCKET in place of its own.
std::vector<std::string> daemonEnvironment(const std::optional<std::string>& notify) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*entry);
  }
  if (notify) env.push_back("NOTIFY_SOCKET=" + *notify);
  return env;
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The new daemon as kelvanectl watches it: its lines on the report socket
// and its end.
class Child {
 public:
  Child(pid_t pid, UniqueFd report, std::string handOff)
      : pid_(pid), report_(std::move(report)), handOff_(std::move(handOff)) {}

  // The next line within `ms`; none when the child ended (`ended` then says
  // how) or the time ran out (`ended` empty).
  std::optional<std::string> next(int ms, std::string& ended) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (reap(ended)) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd p{report_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left, kWatchSliceMs))) <= 0) continue;
      auto line = readLine(report_.get(), kWatchSliceMs);
      if (line) return line->text;
      // An end of the socket is the child's end: wait for it a moment.
      for (int i = 0; i < 50 && !reap(ended); ++i) ::usleep(20000);
      if (ended.empty()) ended = "closed its report socket";
      return std::nullopt;
    }
  }

  Status say(const std::string& text) { return sendText(report_.get(), text, kHandoverLineMs); }

  // Ends a child that did not get ready in time.
  void kill() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  // The hand-off holds the keys: a daemon that did not read it leaves it to us.
  void removeHandOff() const {
    struct stat st {};
    if (::lstat(handOff_.c_str(), &st) == 0) removeHandOffFile(handOff_);
  }

  pid_t pid() const { return pid_; }

 private:
  bool reap(std::string& ended) {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    ended = "it ended with " + exitText(status);
    return true;
  }

  pid_t pid_;
  UniqueFd report_;
  std::string handOff_;
  bool reaped_ = false;
};

// Most lines a hand-over may have: a listener line each brings a descriptor.
constexpr size_t kMaxHandoverLines = 4096;

// Whoever can replace the socket file (the daemon's user owns its run
// directory) could answer in the daemon's place and plant its keys and
// sockets in the new daemon: root hands the service over only to the
// process that listens on the socket and names itself, and, for one that
// runs under another user, only if root started it.
Status checkGenuineDaemon(const UniqueFd& conn, pid_t announced) {
  auto peer = peerOf(conn.get());
  if (!peer) return fail(peer.error());
  if (peer->pid != announced) {
    return fail("it names itself daemon " + std::to_string(announced) + " but is process " +
                std::to_string(peer->pid));
  }
  if (::geteuid() == 0 && peer->uid != 0 && !holdsBindServiceCapability(peer->pid)) {
    return fail("process " + std::to_string(peer->pid) + " of user id " +
                std::to_string(peer->uid) +
                " holds no privilege that root gave it; its own user reloads it");
  }
  return {};
}

// Receives the old daemon's hand-over. `cut` says why it broke off, when the
// old daemon ended on the way; a daemon that refuses, stalls or talks nonsense
// ends the process with the old one serving.
Handover receiveHandover(const UniqueFd& conn, const Target& target, std::string& cut) {
  Handover handover;
  for (size_t lines = 0; !handover.ended; ++lines) {
    if (lines == kMaxHandoverLines) {
      const Error error("more than " + std::to_string(kMaxHandoverLines) + " lines");
      failWith(1, "Reload failed: the daemon on %s answered out of turn.", target.path, &error);
    }
    auto line = readLine(conn.get(), kHandoverLineMs);
    if (!line) {
      if (line.error().errnum() == ETIMEDOUT) {
        const Error error("no answer within " + std::to_string(kHandoverLineMs / 1000) +
                          " seconds; it keeps serving");
        failWith(1, "Reload failed: the daemon on %s did not hand over.", target.path, &error);
      }
      cut = line.error().text();
      break;
    }
    if (handover.pid == 0 && line->text.starts_with("error: ")) {
      const Error error(line->text.substr(7));
      failWith(1, "The daemon on %s refused.", target.path, &error);
    }
    const bool first = handover.pid == 0;
    if (Status took = handover.take(*line); !took) {
      failWith(1, "Reload failed: the daemon on %s answered out of turn.", target.path,
               &took.error());
    }
    if (first) {
      if (Status genuine = checkGenuineDaemon(conn, handover.pid); !genuine) {
        failWith(1, "Refused the control socket %s.", target.path, &genuine.error());
      }
    }
    wipeString(line->text);
  }
  return handover;
}

}  // namespace

void runReload(const CtlCommand& command) {
  runCheck();
  const Target target = targetOf(command, true);
  if (!appConfig.Control.has_value()) {
    OutputError(true, 1, optMono,
                "The configuration sets no control socket: a reload takes the listeners over "
                "through it.");
  }
  openStandardStreams();
  const int seconds = command.timeout.value_or(kReloadSeconds);
  UniqueFd conn = connectTo(target);
  if (Status sent = sendText(conn.get(), "takeover " + std::to_string(seconds) + "\n", kConnectMs);
      !sent) {
    failWith(4, "Failed to send to the control socket %s.", target.path, &sent.error());
  }
  std::string cut;
  Handover handover = receiveHandover(conn, target, cut);
  const std::string oldName =
      handover.pid ? "daemon " + std::to_string(handover.pid) : "the daemon on " + target.path;

  UniqueFd nullDevice(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const Error error = Error::fromErrno("socketpair");
    failWith(4, "Reload failed: %s goes on.", oldName, &error);
  }
  UniqueFd report(pair[0]), childEnd(pair[1]);
  std::string record = takeoverRecord(handover, childEnd.get(), seconds);
  HandOff handOff = prepareHandOff(appConfig, record);
  wipeString(record);
  wipeString(*appConfig.Takeover.value);

  LaunchOptions options;
  options.executable = kelvaneBeside();
  options.announceMainPid = false;
  options.mono = handover.mono;
  // Never this process's own streams: the new daemon writes where the old one did.
  options.streams.input = nullDevice.get();
  options.streams.output = handover.output ? handover.output.get() : nullDevice.get();
  options.streams.errors = handover.errors ? handover.errors.get() : nullDevice.get();
  options.streams.inherited.push_back(childEnd.get());
  for (const auto& [address, fd] : handover.listeners)
    options.streams.inherited.push_back(fd.get());
  if (handover.metrics) options.streams.inherited.push_back(handover.metrics->second.get());
  if (handover.control) options.streams.inherited.push_back(handover.control.get());
  options.streams.environment = daemonEnvironment(handover.notifySocket);
  const Launched launched = launchDaemon(handOff, options);
  childEnd = UniqueFd();
  const std::string newPid = std::to_string(launched.pid);
  Child child(launched.pid, std::move(report), launched.handOffPath);

  auto giveUp = [&](const std::string& reason) {
    child.removeHandOff();
    (void)sendText(conn.get(), "abort " + reason + "\n", kHandoverLineMs);
    const Error error(reason);
    failWith(1, "Reload failed; %s goes on.", oldName, &error);
  };
  std::string ended;
  auto line = child.next(seconds * 1000, ended);
  if (!line) {
    if (ended.empty()) {
      child.kill();
      giveUp("the new daemon " + newPid + " was not ready within " + std::to_string(seconds) +
             " seconds");
    }
    giveUp("the new daemon " + newPid + " did not take over: " + ended);
  }
  if (line->starts_with("failed ")) {
    (void)child.next(kHandoverLineMs, ended);
    giveUp(line->substr(7));
  }
  if (!line->starts_with("ready ")) {
    child.kill();
    giveUp("the new daemon said " + line->substr(0, 80));
  }
  const std::string openedItself = line->substr(6);

  // From the commit on, a signal that ended this process between the two
  // daemons' commits would leave both serving; only SIGKILL still can.
  sigset_t stops;
  sigemptyset(&stops);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, number);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  // The new daemon first: should the old one then not commit, both accept,
  // which loses no client, where the other order could leave none.
  if (Status said = child.say("committed\n"); !said) {
    (void)child.next(kHandoverLineMs, ended);
    giveUp("the new daemon " + newPid +
           " ended at the commit: " + (ended.empty() ? said.error().text() : ended));
  }
  auto accepting = child.next(kHandoverLineMs, ended);
  if (!accepting || *accepting != "accepting") {
    child.kill();
    giveUp("the new daemon " + newPid +
           " ended at the commit: " + (ended.empty() ? "it did not say it accepts" : ended));
  }

  // The old daemon's counts go on in the new one; an old daemon that ended
  // by now has stopped accepting all the same.
  std::vector<std::string> counts;
  if (cut.empty()) {
    if (Status sent = sendText(conn.get(), "commit " + newPid + "\n", kHandoverLineMs); !sent) {
      cut = sent.error().text();
    }
    while (cut.empty()) {
      auto answer = readLine(conn.get(), kHandoverLineMs);
      if (!answer) {
        cut = answer.error().text();
      } else if (answer->text == "done") {
        break;
      } else if (answer->text.starts_with("counts ")) {
        counts.push_back(answer->text);
      }
    }
  }
  for (const std::string& c : counts) (void)child.say(c + "\n");
  (void)child.say("counted\n");
  auto serving = child.next(kServingMs, ended);
  if (!serving || *serving != "serving") {
    const Error error(ended.empty() ? "it did not say it serves" : ended);
    failWith(1, "Reload failed: the new daemon %s ended at the commit.", newPid, &error);
  }
  if (!cut.empty()) {
    OutputError(false, -1, optMono,
                "Reload went on without %s, which ended during the handover (%s); daemon %s "
                "opened %s listeners itself.",
                oldName, cut, newPid, openedItself);
  }
  OutputError(false, 0, optMono, "Reloaded: daemon %s took over from %s.", newPid, oldName);
  ::_exit(0);
}

}  // namespace kelvane
