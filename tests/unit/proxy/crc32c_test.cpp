/*
 * Checks crc32c against known values for nine digits, empty input and 32 zero bytes.
 */
#include "proxy/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvane {
namespace {

TEST(Crc32c, GivesThePublishedCheckValues) {
  EXPECT_EQ(crc32c("123456789"), 0xe3069283u);
  EXPECT_EQ(crc32c(""), 0u);
  EXPECT_EQ(crc32c(std::string(32, '\0')), 0x8a9136aau);
}

}  // namespace
}  // namespace kelvane
