#include "sys/password.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cli/build_number.h"
#include "common/secret.h"
#include "common/white_space.h"

KELVANE_REVISION_STAMP("$Rev: 5546 $");

namespace kelvane {

namespace {

constexpr int kWatchedSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Nobody to tell: a prompt that cannot be shown does not stop the read.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void clearNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Catches, through a signalfd, those of the four signals that would end the
// process now (default action, not blocked), so the read can restore echo first.
class SignalWatch {
 public:
  SignalWatch() = default;
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() { stop(); }

  Status start() {
    pthread_sigmask(SIG_BLOCK, nullptr, &oldMask_);
    sigset_t watched;
    sigemptyset(&watched);
    bool any = false;
    for (int sig : kWatchedSignals) {
      struct sigaction current {};
      if (sigismember(&oldMask_, sig) == 1 || sigaction(sig, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      sigaddset(&watched, sig);
      any = true;
    }
    if (!any) return {};
    if (int err = pthread_sigmask(SIG_BLOCK, &watched, nullptr); err != 0)
      return fail(Error::fromErrno("password: watch signals", err));
    blocked_ = true;
    fd_ = ::signalfd(-1, &watched, SFD_CLOEXEC);
    if (fd_ < 0) {
      Error error = Error::fromErrno("password: watch signals");
      stop();
      return fail(error);
    }
    return {};
  }

  // The descriptor that turns readable when a watched signal is pending; -1 if none.
  int fd() const { return fd_; }
  const sigset_t& oldMask() const { return oldMask_; }

  // The number of the pending watched signal, taking it; 0 if none could be read.
  int take() {
    signalfd_siginfo info{};
    ssize_t n;
    do n = ::read(fd_, &info, sizeof info);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
  }

  // Ends the process as `sig` would have: its action is the default, and it is
  // not blocked once the old mask is back.
  [[noreturn]] void endProcess(int sig) {
    stop();
    ::raise(sig);
    ::_exit(128 + sig);
  }

 private:
  void stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Any watched signal still pending is delivered here, with echo already back.
    if (blocked_) pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
    blocked_ = false;
  }

  sigset_t oldMask_{};
  bool blocked_ = false;
  int fd_ = -1;
};

struct SttyRun {
  Status error;
  bool started = false;
};

// Runs "stty <setting>" on the inherited fds 0-2 with an empty environment and
// waits for it; its exit status is not looked at.
SttyRun runStty(const std::string& sttyPath, const char* setting, const sigset_t& childMask) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with the caller's mask, not the one that holds our signals back.
  posix_spawnattr_setsigmask(&attr, &childMask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "stty";
  std::string arg1(setting);
  char* const argv[] = {arg0, arg1.data(), nullptr};
  char* const envp[] = {nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, sttyPath.c_str(), nullptr, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  if (err != 0)
    return {std::unexpected(Error::fromErrno("password: start " + sttyPath, err)), false};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return {std::unexpected(Error::fromErrno("password: wait for " + sttyPath)), true};
  }
  return {{}, true};
}

struct LineRead {
  // Reserved for the longest answer up front, so growing leaves no copies behind.
  std::string line;
  Status error;
  int signal = 0;
};

// Reads fd 0 one byte at a time up to the first "\n" (not kept). With a watch,
// a pending watched signal stops the read and is reported in `signal`.
void readLine(LineRead& read, SignalWatch* watch) {
  read.line.reserve(kMaxPasswordBytes);
  bool tooLong = false;
  size_t discarded = 0;
  for (;;) {
    if (watch != nullptr && watch->fd() >= 0) {
      pollfd fds[] = {{0, POLLIN, 0}, {watch->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (!tooLong) read.error = fail(Error::fromErrno("password: read standard input"));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        read.signal = watch->take();
        if (read.signal != 0) return;
      }
      if (fds[0].revents == 0) continue;
    }
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!tooLong) read.error = fail(Error::fromErrno("password: read standard input"));
      return;
    }
    if (n == 0) {
      if (!tooLong) read.error = fail("password: end of input");
      return;
    }
    if (c == '\n') return;
    if (!tooLong && read.line.size() < kMaxPasswordBytes) {
      read.line.push_back(c);
      continue;
    }
    if (!tooLong) {
      tooLong = true;
      wipeString(read.line);
      read.error =
          fail("password: answer longer than " + std::to_string(kMaxPasswordBytes) + " bytes");
    }
    if (++discarded > kMaxDiscardedBytes) return;
  }
}

// The line read, trimmed, with the error to report; wipes the line.
PasswordAnswer answerFrom(LineRead& read, Status error) {
  PasswordAnswer result{std::string(trimWhiteSpace(read.line)), std::move(error)};
  wipeString(read.line);
  return result;
}

PasswordAnswer readWithEchoOff(const std::string& sttyPath, int writerFd) {
  for (int fd = 0; fd <= 2; ++fd) clearNonBlocking(fd);
  // Watch before echo goes off, so that no moment is left with echo off and the
  // signals' default action in force.
  SignalWatch watch;
  if (Status watching = watch.start(); !watching) {
    return {std::string(), std::move(watching)};
  }
  SttyRun echoOff = runStty(sttyPath, "-echo", watch.oldMask());
  if (!echoOff.error) {
    // A failed wait (SIGCHLD ignored, say) does not mean stty did not run: echo
    // may be off already, so it is put back before giving up.
    if (echoOff.started) runStty(sttyPath, "echo", watch.oldMask());
    return {std::string(), std::move(echoOff.error)};
  }

  LineRead read;
  readLine(read, &watch);
  if (read.signal != 0) {
    wipeString(read.line);
    runStty(sttyPath, "echo", watch.oldMask());
    writeAll(writerFd, "\n");
    watch.endProcess(read.signal);
  }
  SttyRun echoOn = runStty(sttyPath, "echo", watch.oldMask());
  return answerFrom(read, !read.error ? std::move(read.error) : std::move(echoOn.error));
}

PasswordAnswer readPlain() {
  LineRead read;
  readLine(read, nullptr);
  return answerFrom(read, std::move(read.error));
}

}  // namespace

PasswordAnswer GetPassword(std::string_view prompt, int writerFd, const std::string& sttyPath) {
  if (!prompt.empty()) writeAll(writerFd, prompt);
  struct NewlineOnReturn {
    int fd;
    ~NewlineOnReturn() { writeAll(fd, "\n"); }
  } newline{writerFd};

  struct stat st {};
  if (::fstat(0, &st) != 0)
    return {std::string(), std::unexpected(Error::fromErrno("password: stat standard input"))};
  if (S_ISCHR(st.st_mode)) return readWithEchoOff(sttyPath, writerFd);
  return readPlain();
}

}  // namespace kelvane
