#include "sys/exec_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kelvane {
namespace {

class LookPathTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("kelvane-lookpath-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    tool_ = dir_ / "bin" / "tool";
    std::ofstream(tool_) << "#!/bin/sh\n";
    ::chmod(tool_.c_str(), 0755);
    std::ofstream(dir_ / "bin" / "plain") << "data";
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, tool_;
  std::string savedPath_;
};

TEST_F(LookPathTest, SearchesAbsolutePathEntriesInOrder) {
  ::setenv("PATH", ("/nonexistent:" + (dir_ / "bin").string()).c_str(), 1);
  EXPECT_EQ(lookPath("tool").value(), tool_.string());
  EXPECT_TRUE(lookPath("plain").error().isNotFound());  // not executable
  EXPECT_TRUE(lookPath("absent").error().isNotFound());
}

TEST_F(LookPathTest, RelativeEntryIsAFailureNotAResult) {
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "bin");
  // An empty PATH means the current directory. In "bin/..:." the first entry does not exist below
  // dir_/bin, so the search goes on and meets the tool through ".".
  for (const char* path : {".", "", "bin/..:."}) {
    ::setenv("PATH", path, 1);
    auto found = lookPath("tool");
    ASSERT_FALSE(found) << path;
    EXPECT_NE(found.error().text().find("relative to current directory"), std::string::npos);
  }
  std::filesystem::current_path(cwd);
}

TEST_F(LookPathTest, NameWithSlashMustBeExecutableAndIsMadeAbsolute) {
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  // lookPath gives a name with a slash back as written; ExecDir is what makes it absolute and
  // removes "." and "..".
  EXPECT_EQ(lookPath("bin/tool").value(), "bin/tool");
  EXPECT_EQ(ExecDir("bin/tool").value(), (dir_ / "bin").string());
  EXPECT_EQ(ExecDir("./bin/../bin/tool").value(), (dir_ / "bin").string());
  EXPECT_FALSE(lookPath("bin/plain"));
  EXPECT_FALSE(lookPath("bin"));
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace kelvane
