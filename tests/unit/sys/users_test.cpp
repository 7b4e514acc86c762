/*
 * Checks name lookups against the running system's account database: GetUserIds turns a user name
 * and an optional group name into numeric ids, and currentUserName gives the name behind the
 * process's real user id. The lookups use accounts with fixed ids, so results are compared with
 * literal numbers. The current-user tests instead compare with getuid(), or fork a child that
 * gives itself different real and effective ids.
 */
#include "sys/users.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelvane {
namespace {

// Debian's fixed entries: root 0:0, nobody 65534 with primary group nogroup 65534.
TEST(GetUserIds, LooksUpNamesAndTheirGroups) {
  // An empty group selects the user's primary group. A named group replaces it without any
  // membership being needed: nobody with root gives 65534:0.
  struct Case {
    const char* user;
    const char* group;
    uint32_t uid;
    uint32_t gid;
  } cases[] = {
      {"root", "", 0, 0},
      {"root", "nogroup", 0, 65534},
      {"nobody", "nogroup", 65534, 65534},
      {"nobody", "", 65534, 65534},
      {"nobody", "root", 65534, 0},
  };
  for (const auto& c : cases) {
    auto ids = GetUserIds(c.user, c.group);
    ASSERT_TRUE(ids.has_value()) << c.user << ":" << c.group << ": " << ids.error().text();
    EXPECT_EQ(ids->uid, c.uid) << c.user << ":" << c.group;
    EXPECT_EQ(ids->gid, c.gid) << c.user << ":" << c.group;
  }
}

TEST(GetUserIds, RejectsUnknownNamesAndNumericTexts) {
  struct Case {
    const char* user;
    const char* group;
    const char* error;
  } cases[] = {
      {"nobodyx", "", "user: unknown user nobodyx"},
      {"nobodyx", "nogroup", "user: unknown user nobodyx"},
      {"0", "", "user: unknown user 0"},
      {"65534", "nogroup", "user: unknown user 65534"},
      {"", "", "user: unknown user "},
      {"nobody", "nogroupx", "group: unknown group nogroupx"},
      {"nobody", "65534", "group: unknown group 65534"},
      {"root", "0", "group: unknown group 0"},
  };
  // Digits are looked up as a name, so "0" fails although uid 0 exists. An errnum of 0 marks a
  // name that was not found, as opposed to a failed system call.
  for (const auto& c : cases) {
    auto ids = GetUserIds(c.user, c.group);
    ASSERT_FALSE(ids.has_value()) << c.user << ":" << c.group;
    EXPECT_EQ(ids.error().text(), c.error);
    EXPECT_EQ(ids.error().errnum(), 0) << c.error;
  }
}

TEST(CurrentUserName, NamesTheRealUser) {
  auto name = currentUserName();
  ASSERT_TRUE(name.has_value()) << name.error().text();
  auto ids = GetUserIds(*name, "");
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(ids->uid, getuid());
}

TEST(CurrentUserName, FollowsTheRealNotTheEffectiveId) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the real user id";
  // The ids change in a child so that the test process stays root. The child reports by exit code:
  // 0 for the right name, 1 for a wrong or missing one, 2 if setresuid failed.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Real id nobody, effective id still root.
    if (setresuid(65534, 0, 0) != 0) _exit(2);
    auto name = currentUserName();
    _exit(name.has_value() && *name == "nobody" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvane
