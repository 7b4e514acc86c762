/*
 * Decides which process attributes to request for a target user and group, and checks when
 * supplementary groups are set and the bind-service capability is kept. One table passes the
 * effective user id and the capability in; the other tests let buildProcAttr find them out from
 * the process. Those change ids or capabilities in a forked child, so the test process keeps its
 * own, and the child's exit status carries the verdict.
 */
#include "sys/proc_attr.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane {
namespace {

// Groups follow the effective user id alone. The capability needs three things: effective root,
// the capability held, and a target user other than 0. So 0 to 1000:0 keeps it, while 0 to 0:65534
// does not, since the group has no say.
TEST(BuildProcAttr, GroupsAndCapabilityOnlyForRoot) {
  struct Case {
    uid_t euid;
    bool holdsBindService;
    uint32_t uid;
    uint32_t gid;
    bool setGroups;
    bool keepBindService;
  } cases[] = {
      {0, true, 65534, 65534, true, true},   {0, true, 1000, 0, true, true},
      {0, true, 0, 0, true, false},          {0, true, 0, 65534, true, false},
      {0, false, 65534, 65534, true, false}, {1000, true, 1000, 1000, false, false},
      {1000, false, 0, 0, false, false},     {65534, false, 65534, 100, false, false},
  };
  for (const auto& c : cases) {
    ProcAttr attr = buildProcAttr(c.uid, c.gid, c.euid, c.holdsBindService);
    EXPECT_EQ(attr.uid, c.uid) << c.euid;
    EXPECT_EQ(attr.gid, c.gid) << c.euid;
    EXPECT_EQ(attr.setGroups, c.setGroups) << "euid " << c.euid << " uid " << c.uid;
    EXPECT_EQ(attr.keepBindService, c.keepBindService) << "euid " << c.euid << " uid " << c.uid;
  }
}

TEST(BuildProcAttr, JudgesByTheEffectiveNotTheRealUserId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to split the real and effective user ids";
  struct Case {
    uid_t ruid;
    uid_t euid;
    bool root;
  } cases[] = {{65534, 0, true}, {0, 65534, false}};
  for (const auto& c : cases) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit status 2 means that the set-up failed, 1 that the attributes were wrong.
      if (setresuid(c.ruid, c.euid, 0) != 0) _exit(2);
      ProcAttr attr = buildProcAttr(65534, 65534);
      _exit(attr.setGroups == c.root && attr.keepBindService == c.root ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "real " << c.ruid << " effective " << c.euid;
  }
}

TEST(BuildProcAttr, KeepsNoCapabilityThatRootDoesNotHold) {
  if (geteuid() != 0 || !holdsBindServiceCapability()) {
    GTEST_SKIP() << "needs root holding CAP_NET_BIND_SERVICE";
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Drops the capability from the bounding set and the permitted set, as a
    // restricted service manager or container would have started the process.
    if (prctl(PR_CAPBSET_DROP, CAP_NET_BIND_SERVICE, 0, 0, 0) != 0) _exit(2);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) _exit(2);
    // The first word covers capabilities 0 to 31, CAP_NET_BIND_SERVICE among them. Permitted and
    // effective are cleared together because the kernel rejects an effective capability that is
    // not permitted.
    data[0].permitted &= ~(1u << CAP_NET_BIND_SERVICE);
    data[0].effective &= ~(1u << CAP_NET_BIND_SERVICE);
    data[0].inheritable &= ~(1u << CAP_NET_BIND_SERVICE);
    if (syscall(SYS_capset, &header, data) != 0) _exit(2);
    ProcAttr attr = buildProcAttr(65534, 65534);
    _exit(!holdsBindServiceCapability() && attr.setGroups && !attr.keepBindService ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvane
