/*
 * Checks two failures of readWholeFile: /dev/zero has no end, so the 1 MiB bound must stop it with
 * EFBIG, and a missing file keeps its cause and path.
 */
#include "common/files.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ReadWholeFile, StopsAtTheBoundInsteadOfReadingForEver) {
  auto endless = readWholeFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().errnum(), EFBIG);
}

TEST(ReadWholeFile, MissingFileKeepsItsCause) {
  auto missing = readWholeFile("/nonexistent/kelvane.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_EQ(missing.error().text().rfind("open /nonexistent/kelvane.json: ", 0), 0u);
}

}  // namespace
}  // namespace kelvane
