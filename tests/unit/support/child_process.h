#pragma once

// Helpers for tests that run pieces in a forked child, possibly as nobody.

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace kelvane::test_support {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The exit code of `pid`, or -1 when it was killed or did not end within ten
// seconds (then it is killed and reaped).
inline int waitForExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Runs `body` in a forked child (as nobody:nogroup when asked) and gives its
// exit code; 100 when the switch to nobody failed.
inline int runInChild(bool asNobody, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (asNobody &&
        (setgroups(1, &kNogroup) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0)) {
      _exit(100);
    }
    _exit(body());
  }
  return waitForExit(pid);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace kelvane::test_support
