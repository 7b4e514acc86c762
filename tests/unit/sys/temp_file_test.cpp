#include "sys/temp_file.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace kelvane {
namespace {

using test_support::kNobody;
using test_support::kNogroup;
using test_support::readFile;
using test_support::runInChild;
using test_support::waitForExit;

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// lstat does not follow links, so a dangling symlink counts as an existing entry.
bool entryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A fresh directory tree per test, with TMPDIR, the umask and the working
// directory put back afterwards.
class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* dir = std::getenv("TMPDIR")) savedTmpdir_ = dir;
    // umask can be read only by setting it, hence the second call that puts the value straight
    // back.
    savedUmask_ = umask(022);
    umask(savedUmask_);
    savedCwd_ = std::filesystem::current_path();
    // Taken before TMPDIR is changed below, so the tree lands in the regular temporary directory.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-sys-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    // Traversable, so that a child running as nobody reaches the directories below.
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    tmp_ = base_ + "/t";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    setenv("TMPDIR", tmp_.c_str(), 1);
  }

  void TearDown() override {
    if (savedTmpdir_) {
      setenv("TMPDIR", savedTmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    umask(savedUmask_);
    // Leaves the tree before it is deleted, as a test may have made part of it the working
    // directory.
    std::filesystem::current_path(savedCwd_);
    std::filesystem::remove_all(base_);
  }

  std::vector<std::string> entriesOf(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Empty when TMPDIR was not set, which TearDown must tell apart from a TMPDIR set to an empty
  // string.
  std::optional<std::string> savedTmpdir_;
  mode_t savedUmask_ = 022;
  std::filesystem::path savedCwd_;
  std::string base_;
  std::string tmp_;
};

// A name source that hands out `names` in turn and counts the calls.
NameSource fixedNames(std::vector<std::string> names, int* calls) {
  return [names = std::move(names), calls]() -> Result<std::string> {
    int index = (*calls)++;
    // The last name repeats once the list runs out: {"a"} gives "a" on every call, {"a", "b"}
    // gives "a" and then "b" from there on. `names` must hold at least one entry, and `calls` must
    // outlive the source.
    return names[std::min<size_t>(index, names.size() - 1)];
  };
}

// An empty TMPDIR counts as unset. Any other value comes back as it is, so "rel//" is neither made
// absolute nor stripped of its slashes.
TEST_F(TempFileTest, TempDirectoryFallsBackToTmp) {
  struct Case {
    const char* tmpdir;
    const char* expected;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/tmp", "/var/tmp"},
      {"rel//", "rel//"},
  };
  for (const auto& c : cases) {
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(tempDirectory(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST_F(TempFileTest, WritesTheDataIntoANewFileWithOneSeparator) {
  // Not UTF-8 and with a NUL: the bytes go through untouched.
  static constexpr char kData[] = "{\n \"passphrase\": \"\xe9t\xe9\"\0tail";
  const std::string data(kData, sizeof kData - 1);
  for (const char* suffix : {"", "/", "//"}) {
    std::string dir = tmp_ + suffix;
    setenv("TMPDIR", dir.c_str(), 1);
    TempFileResult result = CreateTempByData(data, 0600, geteuid(), getegid(), "kelvane-");
    ASSERT_TRUE(result.error.has_value()) << result.error.error().text();
    std::string expectedStart = dir + (dir.back() == '/' ? "" : "/") + "kelvane-";
    ASSERT_TRUE(result.path.starts_with(expectedStart)) << result.path;
    std::string random = result.path.substr(expectedStart.size());
    EXPECT_EQ(random.size(), 16u) << result.path;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << result.path;
    EXPECT_EQ(readFile(result.path), data);
    struct stat st;
    ASSERT_EQ(lstat(result.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
  }
}

TEST_F(TempFileTest, RandomNamesDiffer) {
  auto first = randomNames();
  auto second = randomNames();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
}

TEST_F(TempFileTest, SkipsATakenNameWithoutTouchingIt) {
  const std::string target = base_ + "/target";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    std::function<void(const std::string&)> check;
  } cases[] = {
      {"symlink to a file",
       [&](const std::string& at) {
         writeFile(target, "keep");
         ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
       },
       [&](const std::string&) { EXPECT_EQ(readFile(target), "keep"); }},
      {"dangling symlink",
       [&](const std::string& at) {
         std::filesystem::remove(target);
         ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
       },
       [&](const std::string&) { EXPECT_FALSE(entryExists(target)); }},
      {"regular file",
       [&](const std::string& at) {
         writeFile(at, "keep");
         ASSERT_EQ(chmod(at.c_str(), 0644), 0);
       },
       [&](const std::string& at) {
         EXPECT_EQ(readFile(at), "keep");
         struct stat st;
         ASSERT_EQ(lstat(at.c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0644u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp_);
    ASSERT_EQ(mkdir(tmp_.c_str(), 0755), 0);
    const std::string planted = tmp_ + "/pre-a";
    c.plant(planted);
    int calls = 0;
    TempFileResult result = CreateTempByData("secret", 0600, geteuid(), getegid(), "pre-",
                                             fixedNames({"a", "b"}, &calls));
    ASSERT_TRUE(result.error.has_value()) << result.error.error().text();
    EXPECT_EQ(result.path, tmp_ + "/pre-b");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(readFile(result.path), "secret");
    c.check(planted);
  }
}

TEST_F(TempFileTest, GivesUpAfterABoundedNumberOfTakenNames) {
  writeFile(tmp_ + "/pre-a", "keep");
  int calls = 0;
  TempFileResult result =
      CreateTempByData("secret", 0600, geteuid(), getegid(), "pre-", fixedNames({"a"}, &calls));
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ(result.error.error().errnum(), EEXIST);
  EXPECT_EQ(result.path, "");
  EXPECT_EQ(calls, kMaxTempNameAttempts);
  EXPECT_EQ(readFile(tmp_ + "/pre-a"), "keep");
}

TEST_F(TempFileTest, CreationFailuresComeWithoutAPath) {
  NameSource broken = []() -> Result<std::string> { return fail("getrandom: broken", EIO); };
  TempFileResult result = CreateTempByData("x", 0600, geteuid(), getegid(), "pre-", broken);
  ASSERT_FALSE(result.error.has_value());
  EXPECT_EQ(result.error.error().text(), "getrandom: broken");
  EXPECT_EQ(result.path, "");
  EXPECT_TRUE(entriesOf(tmp_).empty());

  setenv("TMPDIR", (base_ + "/missing").c_str(), 1);
  result = CreateTempByData("x", 0600, geteuid(), getegid(), "pre-");
  ASSERT_FALSE(result.error.has_value());
  EXPECT_TRUE(result.error.error().isNotFound()) << result.error.error().text();
  EXPECT_EQ(result.path, "");
}

TEST_F(TempFileTest, SetsTheModeWhateverTheUmask) {
  umask(0777);
  for (mode_t mode : {0600, 0640, 0400}) {
    TempFileResult result = CreateTempByData("x", mode, geteuid(), getegid(), "kelvane-");
    ASSERT_TRUE(result.error.has_value()) << result.error.error().text();
    struct stat st;
    ASSERT_EQ(stat(result.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST_F(TempFileTest, ReturnsThePathWithAFailedWrite) {
  // A one-byte file size limit makes the first write short and the next one fail.
  int code = runInChild(false, [] {
    struct rlimit limit = {1, 1};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    TempFileResult result = CreateTempByData("abc", 0600, geteuid(), getegid(), "kelvane-");
    if (result.error.has_value()) return 11;
    if (result.error.error().errnum() != EFBIG ||
        !result.error.error().text().starts_with("write "))
      return 12;
    if (result.path.empty() || readFile(result.path) != "a") return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(TempFileTest, ReturnsThePathWithARefusedOwnerChange) {
  // Not root, the process may not give the file to root.
  const bool asNobody = geteuid() == 0;
  ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
  int code = runInChild(asNobody, [] {
    TempFileResult result = CreateTempByData("abc", 0640, 0, 0, "kelvane-");
    if (result.error.has_value()) return 11;
    if (result.error.error().errnum() != EPERM ||
        !result.error.error().text().starts_with("chown "))
      return 12;
    struct stat st;
    if (result.path.empty() || stat(result.path.c_str(), &st) != 0) return 13;
    // Written and given its mode before the owner change failed.
    if (readFile(result.path) != "abc" || (st.st_mode & 07777) != 0640) return 14;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(TempFileTest, DeletesOnlyCleanedPathsBelowTheDirectory) {
  // base/t is the temporary directory; base/t/link/.. resolves to base/etc on disk.
  ASSERT_EQ(mkdir((base_ + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base_ + "/etc/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((base_ + "/tx").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((base_ + "/etc/sub").c_str(), (tmp_ + "/link").c_str()), 0);
  const std::vector<std::string> files = {"t/f", "t/x", "etc/x", "tx/f"};

  struct Case {
    const char* cwd;  // below base
    const char* tmpdir;
    const char* path;  // "@" stands for base
    const char* removed;
    int errnum;
  } cases[] = {
      {"", "@/t", "@/t/f", "t/f", 0},
      {"", "@/t/", "@/t/f", "t/f", 0},
      {"", "@/t//", "@/t//f", "t/f", 0},
      {"", "@/t", "@/t/./f", "t/f", 0},
      {"", "@/t", "@//t/sub/../f/", "t/f", 0},
      {"", "@/t", "@/t/../etc/x", nullptr, 0},
      {"", "@/t", "@/t/link/../x", "t/x", 0},
      {"", "@/t", "@/t", nullptr, 0},
      {"", "@/t", "@/t/", nullptr, 0},
      {"", "@/t", "@/t/.", nullptr, 0},
      {"", "@/t", "@/t/sub/..", nullptr, 0},
      {"", "@/t", "@/tx/f", nullptr, 0},
      {"", "@/t/", "@/tx/f", nullptr, 0},
      {"", "@/t", "@/etc/x", nullptr, 0},
      {"", "@/t", "@/t/missing", nullptr, ENOENT},
      {"", "t", "t/f", "t/f", 0},
      {"", "./t/", "./t/f", "t/f", 0},
      {"", "t", "t/../etc/x", nullptr, 0},
      {"", "t", "@/t/f", nullptr, 0},
      {"", ".", "t/f", "t/f", 0},
      {"", ".", "../x", nullptr, 0},
      {"t", "..", "../etc/x", "etc/x", 0},
      {"t", "..", "../../x", nullptr, 0},
  };
  auto expand = [&](std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, base_);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TMPDIR=") + c.tmpdir + " path " + c.path);
    for (const auto& file : files) writeFile(base_ + "/" + file, "data");
    std::filesystem::current_path(base_ + "/" + c.cwd);
    setenv("TMPDIR", expand(c.tmpdir).c_str(), 1);

    Status error = DeleteTempFiles(expand(c.path));

    std::filesystem::current_path(savedCwd_);
    if (c.errnum == 0) {
      EXPECT_TRUE(error.has_value()) << error.error().text();
    } else {
      ASSERT_FALSE(error.has_value());
      EXPECT_EQ(error.error().errnum(), c.errnum) << error.error().text();
    }
    for (const auto& file : files) {
      bool gone = c.removed != nullptr && file == c.removed;
      EXPECT_EQ(entryExists(base_ + "/" + file), !gone) << file;
    }
    EXPECT_TRUE(std::filesystem::is_directory(tmp_));
  }
}

}  // namespace
}  // namespace kelvane
