#include "sys/dir_access.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sys/id_syscalls.h"

namespace kelvane {
namespace {

// What the child reports: the index of the first directory it could not
// search, or one of the two outcomes below, with the errno.
struct Verdict {
  int32_t blocked;
  int32_t errnum;
};
constexpr int32_t kReachable = -1;
constexpr int32_t kIdsRefused = -2;
// The last directory can be searched but the file cannot be removed from it;
// an errnum of 0 stands for the sticky bit's rule.
constexpr int32_t kNotRemovable = -3;

// Whether the sticky bit of `dir` keeps `uid` from removing a file of `fileOwner`.
bool stickyForbids(const char* dir, uid_t uid, uid_t fileOwner) {
  struct stat st {};
  if (stat(dir, &st) != 0 || (st.st_mode & S_ISVTX) == 0) return false;
  // Root keeps CAP_FOWNER, which the sticky bit yields to.
  return uid != 0 && st.st_uid != uid && fileOwner != uid;
}

[[noreturn]] void judgeInChild(int reportFd, const ProcAttr& attr,
                               const std::vector<const char*>& dirs, uid_t fileOwner) {
  Verdict verdict{kReachable, 0};
  const gid_t groups[1] = {attr.gid};
  if ((attr.setGroups && syscall(kSysSetGroups, 1, groups) != 0) ||
      syscall(kSysSetGid, attr.gid) != 0 || syscall(kSysSetUid, attr.uid) != 0) {
    verdict = {kIdsRefused, errno};
  } else {
    for (size_t i = 0; i < dirs.size(); ++i) {
      if (access(dirs[i], X_OK) != 0) {
        verdict = {static_cast<int32_t>(i), errno};
        break;
      }
    }
    // Removing an entry writes the directory: without that the daemon reads the
    // file but leaves it, and the keys in it, behind.
    if (verdict.blocked == kReachable) {
      if (access(dirs.back(), W_OK) != 0) {
        verdict = {kNotRemovable, errno};
      } else if (stickyForbids(dirs.back(), attr.uid, fileOwner)) {
        verdict = {kNotRemovable, 0};
      }
    }
  }
  // Eight bytes into an empty pipe: the write is whole or the parent sees EOF.
  [[maybe_unused]] ssize_t n = write(reportFd, &verdict, sizeof verdict);
  _exit(0);
}

}  // namespace

std::string renameRisk(mode_t mode, uid_t owner, uid_t starter) {
  if (owner != 0 && owner != starter) {
    return "owned by uid " + std::to_string(owner) + ", not by root or the starting user";
  }
  if ((mode & (S_IWGRP | S_IWOTH)) != 0 && (mode & S_ISVTX) == 0) {
    return "writable by others and not sticky";
  }
  return {};
}

Status checkPrivateDirectory(const std::string& dir, uid_t starter) {
  std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
  struct stat st;
  if (!real || stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  // Whoever may rename in a directory above can move this one away and put
  // another in its place, so every one up to the root counts.
  for (std::string path = real.get();;) {
    if (stat(path.c_str(), &st) == 0) {
      std::string risk = renameRisk(st.st_mode, st.st_uid, starter);
      if (!risk.empty()) return fail("unsafe directory " + path + ": " + risk);
    }
    if (path == "/") return {};
    size_t slash = path.rfind('/');
    path.resize(slash == 0 ? 1 : slash);
  }
}

std::vector<std::string> searchedDirectories(std::string_view dir) {
  std::vector<std::string> dirs = {dir.starts_with('/') ? "/" : "."};
  for (size_t i = 0; i < dir.size(); ++i) {
    if (dir[i] == '/' || (i + 1 < dir.size() && dir[i + 1] != '/')) continue;
    std::string prefix(dir.substr(0, i + 1));
    if (prefix != dirs.back()) dirs.push_back(std::move(prefix));
  }
  return dirs;
}

// The kernel answers in a child that has taken the daemon's ids: reading mode bits
// by hand would miss access control lists, symbolic links and a root daemon's rights,
// and this process cannot ask for other ids than its own without becoming them.
Status checkReachableBy(const std::string& dir, const ProcAttr& attr, const std::string& user,
                        uid_t fileOwner) {
  const std::string as = " as user " + user;
  const std::vector<std::string> dirs = searchedDirectories(dir);
  std::vector<const char*> paths;
  paths.reserve(dirs.size());
  for (const auto& d : dirs) paths.push_back(d.c_str());

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(Error::fromErrno("search " + dir + as + ": pipe"));
  // No signal handler of this process may run in the child.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) judgeInChild(report[1], attr, paths, fileOwner);
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return fail(Error::fromErrno("search " + dir + as + ": fork", forkErrno));
  }

  Verdict verdict;
  ssize_t n;
  do {
    n = read(report[0], &verdict, sizeof verdict);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Ids that this process may not take, the daemon's start refuses too, with its own text.
  if (n == static_cast<ssize_t>(sizeof verdict) &&
      (verdict.blocked == kReachable || verdict.blocked == kIdsRefused)) {
    return {};
  }
  if (n == static_cast<ssize_t>(sizeof verdict) && verdict.blocked == kNotRemovable) {
    const std::string what = "remove files from " + dirs.back() + as;
    if (verdict.errnum == 0) {
      return fail(what + ": the directory is sticky and neither it nor the file is the user's");
    }
    return fail(Error::fromErrno(what, verdict.errnum));
  }
  if (n != static_cast<ssize_t>(sizeof verdict) || verdict.blocked < 0 ||
      static_cast<size_t>(verdict.blocked) >= dirs.size()) {
    return fail("search " + dir + as + ": the checking process gave no answer");
  }
  return fail(Error::fromErrno("search " + dirs[verdict.blocked] + as, verdict.errnum));
}

}  // namespace kelvane
