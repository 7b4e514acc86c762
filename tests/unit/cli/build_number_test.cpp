#include "cli/build_number.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(AtoiDef, AcceptsOnlySignedDecimalWithin32Bits) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"6137", 6137},
      {"+12", 12},
      {"-12", -12},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", -7},
      {"-2147483649", -7},
      {"99999999999999999999", -7},
      {"", -7},
      {"+", -7},
      {"12a", -7},
      {" 12", -7},
      {"1.5", -7},
      {"--1", -7},
  };
  for (const auto& c : cases) EXPECT_EQ(AtoiDef(c.text, -7), c.expected) << c.text;
}

TEST(GetBuild, KeepsTheHighestStamp) {
  int32_t saved = buildNumber;
  struct Case {
    int32_t before;
    const char* stamp;
    int32_t after;
  } cases[] = {
      {0, "$Rev: 5502 $", 5502},
      {5502, "$Rev: 6137 $", 6137},
      {6137, "$Rev: 5389 $", 6137},
      {10, "$Rev$", 10},        // keyword never expanded: no colon
      {10, "$Rev:     $", 10},  // nothing but spaces
      {10, "$Rev: 12x $", 10},  // not a number counts as 0
      {10, "$Rev: +20 $", 20},
      {10, "$Rev: 99999999999 $", 10},
      {10, "$Rev:", 10},  // nothing after the colon
  };
  for (const auto& c : cases) {
    buildNumber = c.before;
    GetBuild(c.stamp);
    EXPECT_EQ(buildNumber, c.after) << c.stamp;
  }
  buildNumber = saved;
}

TEST(GetBuild, LinkedUnitsFoldToTheMainStamp) { EXPECT_EQ(buildNumber, 6137); }

}  // namespace
}  // namespace kelvane
