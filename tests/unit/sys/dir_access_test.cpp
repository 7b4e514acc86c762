#include "sys/dir_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace kelvane {
namespace {

using test_support::kNobody;
using test_support::kNogroup;
using test_support::runInChild;

constexpr uid_t kStarter = 1000;

TEST(RenameRiskTest, NamesWhatLetsOthersRename) {
  const std::string writable = "writable by others and not sticky";
  const std::string foreign = "owned by uid 1001, not by root or the starting user";
  struct Case {
    mode_t mode;
    uid_t owner;
    std::string expected;
  } cases[] = {
      {S_IFDIR | 0700, 0, ""},
      {S_IFDIR | 0755, kStarter, ""},
      {S_IFDIR | 01777, 0, ""},
      {S_IFDIR | 01770, kStarter, ""},
      {S_IFDIR | 01702, 0, ""},
      {S_IFDIR | 0777, 0, writable},
      {S_IFDIR | 0770, kStarter, writable},
      {S_IFDIR | 0702, 0, writable},
      {S_IFDIR | 0720, 0, writable},
      {S_IFDIR | 06777, 0, writable},  // set-id bits are not the sticky bit
      {S_IFDIR | 0700, 1001, foreign},
      {S_IFDIR | 01777, 1001, foreign},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renameRisk(c.mode, c.owner, kStarter), c.expected)
        << std::oct << c.mode << " owner " << std::dec << c.owner;
  }
}

TEST(SearchedDirectoriesTest, ListsEveryDirectoryFromTheStart) {
  struct Case {
    const char* dir;
    std::vector<std::string> expected;
  } cases[] = {
      {"/", {"/"}},
      {"//", {"/"}},
      {"/tmp", {"/", "/tmp"}},
      {"/a/b/", {"/", "/a", "/a/b"}},
      {"/a//b//", {"/", "/a", "/a//b"}},
      {"t", {".", "t"}},
      {"./t/", {".", "./t"}},
      {"a/../b", {".", "a", "a/..", "a/../b"}},
      {"", {"."}},
  };
  for (const auto& c : cases) EXPECT_EQ(searchedDirectories(c.dir), c.expected) << c.dir;
}

// A fresh directory that every user may search, removed afterwards.
class DirAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-dir-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  }
  void TearDown() override {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base_)) {
      if (entry.is_directory() && !entry.is_symlink()) chmod(entry.path().c_str(), 0700);
    }
    std::filesystem::remove_all(base_);
  }

  // Makes base/<path> with `mode` (the umask left out) and gives its full name.
  std::string makeDir(const std::string& path, mode_t mode) {
    std::string full = base_ + "/" + path;
    EXPECT_EQ(mkdir(full.c_str(), 0700), 0) << full;
    EXPECT_EQ(chmod(full.c_str(), mode), 0) << full;
    return full;
  }

  std::string base_;
};

TEST_F(DirAccessTest, RefusesTheFirstDirectoryOthersMayRenameIn) {
  const std::string real = std::filesystem::canonical(base_).string();
  makeDir("private", 0700);
  makeDir("sticky", 01777);
  makeDir("open", 0777);
  makeDir("open/inner", 0755);
  makeDir("group", 0775);
  ASSERT_EQ(symlink("open", (base_ + "/link").c_str()), 0);
  ASSERT_EQ(close(creat((base_ + "/file").c_str(), 0666)), 0);
  ASSERT_EQ(chmod((base_ + "/file").c_str(), 0666), 0);
  struct Case {
    const char* dir;     // below base
    const char* unsafe;  // the directory named, below base, or none
  } cases[] = {
      {"private", nullptr},               // no one else may write
      {"sticky", nullptr},                // others may write, not rename
      {"sticky/", nullptr},               // the same, named with a slash
      {"open", "open"},                   // others may rename
      {"open/inner", "open"},             // ... so they may swap what lies below
      {"open/inner/..//inner/", "open"},  // the same, named in a roundabout way
      {"link", "open"},                   // the link is followed
      {"group", "group"},                 // the group counts as others
      {"missing", nullptr},               // left for the creation of the file to report
      {"file", nullptr},                  // not a directory: the same
  };
  const uid_t me = geteuid();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Status error = checkPrivateDirectory(base_ + "/" + c.dir, me);
    if (c.unsafe == nullptr) {
      EXPECT_TRUE(error.has_value()) << error.error().text();
    } else {
      ASSERT_FALSE(error.has_value());
      EXPECT_EQ(error.error().text(), "unsafe directory " + real + "/" + c.unsafe +
                                          ": writable by others and not sticky");
    }
  }
}

TEST_F(DirAccessTest, RefusesADirectoryOfAnotherUser) {
  const std::string dir = makeDir("theirs", 0755);
  const std::string real = std::filesystem::canonical(dir).string();
  // Root gives the directory away; anyone else asks for another starting user.
  uid_t owner = geteuid(), starter = owner + 1;
  if (owner == 0) {
    ASSERT_EQ(chown(dir.c_str(), kNobody, kNogroup), 0);
    owner = kNobody;
    starter = 0;
  }
  Status error = checkPrivateDirectory(dir, starter);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().text(), "unsafe directory " + real + ": owned by uid " +
                                      std::to_string(owner) + ", not by root or the starting user");
}

TEST_F(DirAccessTest, AsksAsTheDaemonsIdsWithItsGroupAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  makeDir("private", 0700);
  makeDir("private/inner", 0755);
  makeDir("rootgroup", 0750);  // root's group, which the daemon does not keep
  makeDir("nogroup", 0730);
  ASSERT_EQ(chown((base_ + "/nogroup").c_str(), 0, kNogroup), 0);
  const ProcAttr nobody{kNobody, kNogroup, true, false};
  const ProcAttr root{0, 0, true, false};
  struct Case {
    const char* dir;  // below base
    ProcAttr attr;
    const char* blocked;  // below base, or none
  } cases[] = {
      {"private", nobody, "private"},        // root's alone
      {"private/inner", nobody, "private"},  // open, below root's alone
      {"rootgroup", nobody, "rootgroup"},    // the launcher's group, which the daemon drops
      {"nogroup", nobody, nullptr},          // the daemon's own group
      {"private/inner", root, nullptr},      // a root daemon reaches everything
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Status error = checkReachableBy(base_ + "/" + c.dir, c.attr, "someone", c.attr.uid);
    if (c.blocked == nullptr) {
      EXPECT_TRUE(error.has_value()) << error.error().text();
    } else {
      ASSERT_FALSE(error.has_value());
      EXPECT_EQ(error.error().errnum(), EACCES);
      EXPECT_EQ(error.error().text(),
                "search " + base_ + "/" + c.blocked + " as user someone: Permission denied");
    }
  }
}

TEST_F(DirAccessTest, RefusesADirectoryTheDaemonCannotRemoveTheFileFrom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  const std::string denied = "Permission denied";
  const std::string sticky = "the directory is sticky and neither it nor the file is the user's";
  const ProcAttr nobody{kNobody, kNogroup, true, false};
  const ProcAttr root{0, 0, true, false};
  struct Case {
    const char* dir;  // below base
    mode_t mode;
    uid_t owner;
    gid_t group;
    ProcAttr attr;
    uid_t fileOwner;
    std::string reason;  // empty: removable
  } cases[] = {
      {"rootonly", 0755, 0, 0, nobody, kNobody, denied},  // searchable, not writable
      {"groupread", 0750, 0, kNogroup, nobody, kNobody, denied},
      {"groupwrite", 0770, 0, kNogroup, nobody, kNobody, ""},
      {"rootonly-root", 0755, 0, 0, root, 0, ""},
      {"sticky-own-file", 01777, 0, 0, nobody, kNobody, ""},
      {"sticky-root-file", 01777, 0, 0, nobody, 0, sticky},
      {"sticky-own-directory", 01700, kNobody, kNogroup, nobody, 0, ""},
      {"sticky-root-daemon", 01777, kNobody, kNogroup, root, kNobody, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = makeDir(c.dir, c.mode);
    ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);  // chown clears the set-id bits
    Status error = checkReachableBy(dir, c.attr, "someone", c.fileOwner);
    if (c.reason.empty()) {
      EXPECT_TRUE(error.has_value()) << error.error().text();
    } else {
      ASSERT_FALSE(error.has_value());
      EXPECT_EQ(error.error().text(), "remove files from " + dir + " as user someone: " + c.reason);
    }
  }
}

TEST_F(DirAccessTest, LeavesIdsItCannotTakeToTheDaemonsStart) {
  // Closed to everyone but root: judged with this process's own ids, it would be refused.
  const std::string dir = makeDir("closed", 0);
  // As nobody when root, so that other ids are out of reach as they are for anyone else.
  int code = runInChild(geteuid() == 0, [&] {
    const ProcAttr other{1, 1, false, false};
    return checkReachableBy(dir, other, "daemon", other.uid).has_value() ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace kelvane
