/*
 * Starts real processes through startDaemonProcess and checks the ids, groups, capabilities,
 * environment, directory, session and descriptors they end up with, and the error a failed start
 * gives. Successful starts run a shell script that writes what it finds under /proc into a file in
 * the test's own directory; the test reads that file once the shell has ended. Refused changes are
 * tried in a forked child, because a process that has become nobody cannot go back to root for the
 * tests that follow.
 */
#include "sys/daemon_process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/child_process.h"

namespace kelvane {
namespace {

using test_support::kNobody;
using test_support::kNogroup;
using test_support::readFile;
using test_support::runInChild;
using test_support::waitForExit;
constexpr const char* kNeedsRoot = "needs root to start the daemon as another user";

// "Key:\tvalue" lines of /proc/PID/status, values without surrounding blanks.
std::map<std::string, std::string> parseStatus(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // A value of blanks alone ends up empty: npos erases everything here, and npos + 1 wraps to 0
    // below. Tabs inside stay, so "Uid:\t0\t0\t0\t0" gives "0\t0\t0\t0".
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    fields[line.substr(0, colon)] = value;
  }
  return fields;
}

// A directory that any user may write into, removed afterwards.
class DaemonProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kelvane-start-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // mkdtemp makes the directory 0700, which would keep a shell running as another user from
    // creating its output file.
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts /bin/sh running `script` under `attr` and waits for it to end.
  void runShell(const std::string& script, const ProcAttr& attr) {
    auto pid = startDaemonProcess("/bin/sh", {"sh", "-c", script}, attr);
    // A failed assertion leaves only this helper; the calling test goes on and then finds no
    // output to read.
    ASSERT_TRUE(pid.has_value()) << pid.error().text();
    EXPECT_EQ(waitForExit(*pid), 0);
  }

  std::string dir_;
};

TEST_F(DaemonProcessTest, RunsUnderTheIdsWithOnlyTheBindCapability) {
  if (geteuid() != 0) GTEST_SKIP() << kNeedsRoot;
  // Root's own set may be reduced, as in a container, so the root case expects whatever this
  // process holds rather than a full mask.
  const std::string ownCapEff = parseStatus(readFile("/proc/self/status"))["CapEff"];
  struct Case {
    uint32_t uid;
    uint32_t gid;
    const char* ids;
    const char* gids;
    const char* groups;
    std::string capEff;
    const char* capAmb;
  } cases[] = {
      {65534, 65534, "65534\t65534\t65534\t65534", "65534\t65534\t65534\t65534", "65534",
       "0000000000000400", "0000000000000400"},
      {65534, 100, "65534\t65534\t65534\t65534", "100\t100\t100\t100", "100", "0000000000000400",
       "0000000000000400"},
      {0, 0, "0\t0\t0\t0", "0\t0\t0\t0", "0", ownCapEff, "0000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("uid " + std::to_string(c.uid) + " gid " + std::to_string(c.gid));
    const std::string out = dir_ + "/status-" + std::to_string(c.uid) + "-" + std::to_string(c.gid);
    // $$ is the shell's pid, so the status read is that of the started process even when cat runs
    // as its child.
    runShell("cat /proc/$$/status > " + out, buildProcAttr(c.uid, c.gid));
    auto status = parseStatus(readFile(out));
    EXPECT_EQ(status["Uid"], c.ids);
    EXPECT_EQ(status["Gid"], c.gids);
    EXPECT_EQ(status["Groups"], c.groups);
    EXPECT_EQ(status["CapEff"], c.capEff);
    EXPECT_EQ(status["CapAmb"], c.capAmb);
    if (c.uid != 0) {
      EXPECT_EQ(status["CapPrm"], "0000000000000400");
      EXPECT_EQ(status["CapInh"], "0000000000000400");
    }
  }
}

TEST_F(DaemonProcessTest, KeepsEnvironmentPlaceAndSessionButNoOtherDescriptor) {
  // An inheritable descriptor at a number the shell leaves alone.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // dup2 leaves close-on-exec off on the copy, so 57 would pass through exec unless the start
  // itself closes it.
  ASSERT_EQ(dup2(leaked, 57), 57);
  close(leaked);
  ASSERT_EQ(fcntl(57, F_GETFD) & FD_CLOEXEC, 0);
  setenv("KELVANE_START_MARKER", "marker-7f3a", 1);
  const auto savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);

  const std::string out = dir_ + "/inherited";
  runShell(
      "{ if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi;"
      " echo \"$KELVANE_START_MARKER\"; readlink /proc/$$/cwd;"
      " cut -d' ' -f5,6 /proc/$$/stat; } > " +
          out,
      buildProcAttr(getuid(), getgid()));

  // Leave the directory before TearDown removes it, and give later tests back the place they
  // started from.
  std::filesystem::current_path(savedCwd);
  unsetenv("KELVANE_START_MARKER");
  close(57);
  // The cwd link in /proc holds the resolved path, hence canonical. Fields 5 and 6 of stat are the
  // process group and session, which must equal the test's own.
  const std::string expected = "closed\nmarker-7f3a\n" + std::filesystem::canonical(dir_).string() +
                               "\n" + std::to_string(getpgrp()) + " " + std::to_string(getsid(0)) +
                               "\n";
  EXPECT_EQ(readFile(out), expected);
}

TEST_F(DaemonProcessTest, ReportsTheErrnoOfAFailedExec) {
  const std::string plain = dir_ + "/plain";
  std::ofstream(plain) << "#!/bin/sh\n";
  // Without any execute bit exec fails with EACCES even for root, so the case holds whoever runs
  // the tests.
  ASSERT_EQ(chmod(plain.c_str(), 0644), 0);
  struct Case {
    std::string path;
    int errnum;
  } cases[] = {
      {plain, EACCES},
      {dir_ + "/missing", ENOENT},
      {dir_, EACCES},
  };
  for (const auto& c : cases) {
    auto pid = startDaemonProcess(c.path, {c.path}, buildProcAttr(getuid(), getgid()));
    ASSERT_FALSE(pid.has_value()) << c.path;
    EXPECT_EQ(pid.error().errnum(), c.errnum) << pid.error().text();
    EXPECT_EQ(pid.error().text(), "fork/exec " + c.path + ": " + std::strerror(c.errnum));
  }
}

TEST_F(DaemonProcessTest, RefusedChangeFailsTheStartAndLeavesNoChild) {
  // Run unprivileged: as nobody when root, else as the user running the tests.
  const bool asNobody = geteuid() == 0;
  struct Case {
    const char* step;
    // Called in the child after the switch to nobody, so getuid() and getgid() give the ids the
    // start is made from; a value built in this table would hold root's.
    std::function<ProcAttr()> attr;
  } cases[] = {
      {"setgroups",
       [] {
         // Each case asks for a single change that needs privilege and otherwise keeps the current
         // ids, so the step named in the error can only be that one.
         return ProcAttr{getuid(), getgid(), true, false};
       }},
      {"setgid",
       [] {
         return ProcAttr{getuid(), 0, false, false};
       }},
      {"setuid",
       [] {
         return ProcAttr{0, getgid(), false, false};
       }},
      {"capset",
       [] {
         return ProcAttr{getuid(), getgid(), false, true};
       }},
  };
  for (const auto& c : cases) {
    // Expectations failing in the forked child would not reach this process, so the exit code
    // tells which check failed. The fork also begins without children, so waitpid(-1) can see only
    // one left by the start.
    int code = runInChild(asNobody, [&] {
      if (getuid() == 0 || getgid() == 0) return 20;  // nothing would be refused
      auto pid = startDaemonProcess("/bin/true", {"true"}, c.attr());
      if (pid.has_value()) return 21;
      if (pid.error().errnum() != EPERM) return 22;
      if (pid.error().text() !=
          std::string("fork/exec /bin/true: ") + c.step + ": " + std::strerror(EPERM)) {
        return 23;
      }
      // The failed child was reaped: no zombie is left.
      if (waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) return 24;
      return 0;
    });
    EXPECT_EQ(code, 0) << c.step;
  }
}

}  // namespace
}  // namespace kelvane
