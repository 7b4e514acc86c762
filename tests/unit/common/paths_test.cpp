/*
 * Checks the path functions: repeated separators and single dots go, and a parent step removes the
 * name before it.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// Parents cannot climb above the root, so "/../x" is "/x", but a relative path keeps those it
// cannot resolve: "a/../.." becomes "..".
TEST(CleanPath, CollapsesSeparatorsDotsAndParents) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/a/./b/", "/a/b"},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"./certs/a.pem", "certs/a.pem"},
      {"/etc/kelvane/../a.pem", "/etc/a.pem"},
      {"/tmp/../etc/x", "/etc/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.input), c.expected) << c.input;
}

TEST(JoinPath, LeavesOutEmptyParts) {
  EXPECT_EQ(joinPath("", "kelvane.json"), "kelvane.json");
  EXPECT_EQ(joinPath("/home/u/", "kelvane.json"), "/home/u/kelvane.json");
  EXPECT_EQ(joinPath("/etc/kelvane", "../a.pem"), "/etc/a.pem");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(DirName, KeepsRootAndDefaultsToDot) {
  EXPECT_EQ(dirName("kelvane.json"), ".");
  EXPECT_EQ(dirName("/kelvane.json"), "/");
  EXPECT_EQ(dirName("/etc/kelvane/config.json"), "/etc/kelvane");
  EXPECT_EQ(dirName("a//b/"), "a/b");
}

TEST(AbsolutePath, CleansAbsoluteAndJoinsRelative) {
  EXPECT_EQ(absolutePath("/a/./b").value(), "/a/b");
  // The expected value is built from the working directory at run time, so the test passes
  // wherever it is started.
  auto cwd = absolutePath(".").value();
  EXPECT_EQ(absolutePath("conf/k.json").value(), joinPath(cwd, "conf/k.json"));
}

}  // namespace
}  // namespace kelvane
