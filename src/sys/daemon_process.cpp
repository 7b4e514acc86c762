#include "sys/daemon_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/id_syscalls.h"

namespace kelvane {
namespace {

// The steps of the child, in the order it takes them; a failure reports its index.
enum ChildStep : int32_t {
  kStreams,
  kMarkDescriptors,
  kInherit,
  kSetGroups,
  kSetGid,
  kKeepCaps,
  kSetUid,
  kSetCaps,
  kRaiseAmbient,
  kExec,
  kStepCount,
};

constexpr const char* kStepNames[kStepCount] = {
    "dup2",      "close_range", "fcntl F_SETFD",
    "setgroups", "setgid",      "prctl PR_SET_KEEPCAPS",
    "setuid",    "capset",      "prctl PR_CAP_AMBIENT_RAISE",
    "execve",
};

struct ChildFailure {
  int32_t step;
  int32_t errnum;
};

// Highest descriptor scanned where close_range cannot mark them all at once.
constexpr unsigned kMaxScannedDescriptor = 1u << 16;

// Everything the child uses, prepared before fork so that the child only makes
// async-signal-safe calls and allocates nothing.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  ProcAttr attr;
  gid_t groups[1];
  __user_cap_header_struct capHeader;
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3];
  unsigned descriptorLimit;
  sigset_t mask;
  int reportFd;
  int streams[3];  // for 0, 1, 2; -1 keeps it
  const int* inherited;
  size_t inheritedCount;
};

[[noreturn]] void failChild(const ChildPlan& plan, ChildStep step) {
  ChildFailure failure{step, errno};
  // Eight bytes into an empty pipe: the write is whole or the parent sees EOF.
  [[maybe_unused]] ssize_t n = write(plan.reportFd, &failure, sizeof failure);
  _exit(127);
}

bool markDescriptorsCloseOnExec(unsigned limit) {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
  // Kernels before 5.11 know close_range without this flag, or not at all.
  for (unsigned fd = 3; fd < limit; ++fd) {
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    if (fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) return false;
  }
  return true;
}

[[noreturn]] void runChild(ChildPlan& plan) {
  // The parent's handlers must not run in the child; execve would reset them later.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigaction(sig, &byDefault, nullptr);
  }

  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] >= 0 && dup2(plan.streams[target], target) < 0) {
      failChild(plan, kStreams);
    }
  }
  if (!markDescriptorsCloseOnExec(plan.descriptorLimit)) failChild(plan, kMarkDescriptors);
  for (size_t i = 0; i < plan.inheritedCount; ++i) {
    if (fcntl(plan.inherited[i], F_SETFD, 0) != 0) failChild(plan, kInherit);
  }
  // The groups go first: once the ids have changed, the right to set them is gone.
  if (plan.attr.setGroups && syscall(kSysSetGroups, 1, plan.groups) != 0) {
    failChild(plan, kSetGroups);
  }
  if (syscall(kSysSetGid, plan.attr.gid) != 0) failChild(plan, kSetGid);
  if (plan.attr.keepBindService && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) {
    failChild(plan, kKeepCaps);
  }
  // Always called, so that a change the process may not make fails the start.
  if (syscall(kSysSetUid, plan.attr.uid) != 0) failChild(plan, kSetUid);
  if (plan.attr.keepBindService) {
    if (syscall(SYS_capset, &plan.capHeader, plan.caps) != 0) failChild(plan, kSetCaps);
    // setuid empties the ambient set, so the raise has to come after it.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_BIND_SERVICE, 0, 0) != 0) {
      failChild(plan, kRaiseAmbient);
    }
  }
  sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  execve(plan.path, plan.argv, plan.envp);
  failChild(plan, kExec);
}

Error startError(const std::string& executable, const char* step, int errnum) {
  std::string text = "fork/exec " + executable + ": ";
  if (step != nullptr) text += std::string(step) + ": ";
  return Error(text + std::strerror(errnum), errnum);
}

void reap(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<pid_t> startDaemonProcess(const std::string& executable,
                                 const std::vector<std::string>& argv, const ProcAttr& attr,
                                 const ChildStreams& streams) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> environment;
  if (streams.environment) {
    for (const auto& entry : *streams.environment) {
      environment.push_back(const_cast<char*>(entry.c_str()));
    }
    environment.push_back(nullptr);
  }
  for (int fd : streams.inherited) {
    if (fd <= 2) return fail(startError(executable, "inherited descriptor", EBADF));
  }

  ChildPlan plan{};
  plan.path = executable.c_str();
  plan.argv = args.data();
  plan.envp = streams.environment ? environment.data() : environ;
  plan.streams[0] = streams.input;
  plan.streams[1] = streams.output;
  plan.streams[2] = streams.errors;
  plan.inherited = streams.inherited.data();
  plan.inheritedCount = streams.inherited.size();
  plan.attr = attr;
  plan.groups[0] = attr.gid;
  plan.capHeader.version = _LINUX_CAPABILITY_VERSION_3;
  plan.capHeader.pid = 0;
  static_assert(CAP_NET_BIND_SERVICE < 32, "the capability sits in the first word");
  const uint32_t bindService = 1u << CAP_NET_BIND_SERVICE;
  plan.caps[0].effective = plan.caps[0].permitted = plan.caps[0].inheritable = bindService;
  struct rlimit limit;
  plan.descriptorLimit =
      getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kMaxScannedDescriptor
          ? static_cast<unsigned>(limit.rlim_cur)
          : kMaxScannedDescriptor;

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(startError(executable, "pipe", errno));
  plan.reportFd = report[1];

  // No signal handler may run in the child between fork and execve.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &plan.mask);
  pid_t pid = fork();
  if (pid == 0) runChild(plan);
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return fail(startError(executable, "fork", forkErrno));
  }

  // EOF means execve closed the write end: the program runs.
  ChildFailure failure;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  int readErrno = errno;
  close(report[0]);
  if (n == 0) return pid;

  if (n != static_cast<ssize_t>(sizeof failure)) {
    // The child's state is unknown; it must not go on to run the program.
    kill(pid, SIGKILL);
    reap(pid);
    if (n < 0) return fail(startError(executable, "read start report", readErrno));
    return fail("fork/exec " + executable + ": incomplete start report");
  }
  reap(pid);
  const char* step = failure.step >= 0 && failure.step < kStepCount && failure.step != kExec
                         ? kStepNames[failure.step]
                         : nullptr;
  return fail(startError(executable, step, failure.errnum));
}

}  // namespace kelvane
