/*
 * Checks that readSecretFile returns files whole whatever size they report, and fails past its
 * bound or on a missing file, and that a string using WipingAllocator keeps its text as it grows.
 * Scratch files hold the test texts, and each test removes its own.
 */
#include "common/secret.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kelvane {
namespace {

std::string scratchFile(const std::string& text) {
  std::string path = ::testing::TempDir() + "kelvane-secret-XXXXXX";
  // mkstemp writes the name it chose into path itself, so the returned path is that of the real
  // file.
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return path;
}

TEST(ReadSecretFile, ReadsWholeFilesOfEverySize) {
  // Sizes around the first guess (the size plus one) and its doublings.
  for (size_t size : {0ul, 1ul, 4095ul, 4096ul, 4097ul, 65536ul, 300000ul}) {
    std::string text(size, '\0');
    // The letters repeat every 26 bytes, which does not divide 4096, so a block put in the wrong
    // place changes the text.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string path = scratchFile(text);
    auto read = readSecretFile(path);
    ASSERT_TRUE(read) << size;
    EXPECT_EQ(*read, text) << size;
    unlink(path.c_str());
  }
}

TEST(ReadSecretFile, GrowsPastAZeroSizeThatTheFileSystemReports) {
  auto read = readSecretFile("/proc/self/status");
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("\nPid:\t"), std::string::npos);
}

TEST(ReadSecretFile, StopsAtTheBound) {
  auto endless = readSecretFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().errnum(), EFBIG);
  // The bound is inclusive: 100 bytes pass with a bound of 100 and fail with 99.
  std::string path = scratchFile(std::string(100, 'x'));
  EXPECT_TRUE(readSecretFile(path, 100));
  EXPECT_FALSE(readSecretFile(path, 99));
  unlink(path.c_str());
}

TEST(ReadSecretFile, MissingFileKeepsItsCause) {
  auto missing = readSecretFile("/nonexistent/kelvane.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().text().rfind("open /nonexistent/kelvane.json: ", 0), 0u);
}

TEST(WipingAllocator, GrowsLikeTheStandardOne) {
  std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> text;
  for (int i = 0; i < 10000; ++i) text.push_back(static_cast<char>('0' + i % 10));
  EXPECT_EQ(text.size(), 10000u);
  EXPECT_EQ(text.substr(9990), "0123456789");
}

}  // namespace
}  // namespace kelvane
