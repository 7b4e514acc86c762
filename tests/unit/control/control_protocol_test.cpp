#include "control/control_protocol.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(ControlRequest, ParsesTheVerbsAndRefusesAnythingElse) {
  using Verb = Request::Verb;
  const struct {
    const char* line;
    std::optional<Verb> verb;
    std::optional<int> seconds;
    const char* error;
  } cases[] = {
      {"status", Verb::kStatus, std::nullopt, ""},
      {"stop", Verb::kStop, std::nullopt, ""},
      {"drain", Verb::kDrain, std::nullopt, ""},
      {"drain 30", Verb::kDrain, 30, ""},
      {"drain 86400", Verb::kDrain, 86400, ""},
      {"takeover", Verb::kTakeover, std::nullopt, ""},
      {"takeover 90", Verb::kTakeover, 90, ""},
      {"takeover 0", std::nullopt, std::nullopt, "bad argument for takeover"},
      {"watch", std::nullopt, std::nullopt, "unknown request"},
      {"drain 0", std::nullopt, std::nullopt, "bad argument for drain"},
      {"drain 86401", std::nullopt, std::nullopt, "bad argument for drain"},
      {"drain 5s", std::nullopt, std::nullopt, "bad argument for drain"},
      {"drain ", std::nullopt, std::nullopt, "bad argument for drain"},
      {"stop now", std::nullopt, std::nullopt, "bad argument for stop"},
      {"STATUS", std::nullopt, std::nullopt, "unknown request"},
      {"", std::nullopt, std::nullopt, "unknown request"},
      {"status\r", std::nullopt, std::nullopt, "unknown request"},
  };
  for (const auto& c : cases) {
    auto parsed = parseRequest(c.line);
    if (c.verb) {
      ASSERT_TRUE(parsed) << c.line;
      EXPECT_EQ(parsed->verb, *c.verb) << c.line;
      EXPECT_EQ(parsed->seconds, c.seconds) << c.line;
    } else {
      ASSERT_FALSE(parsed) << c.line;
      EXPECT_EQ(parsed.error().text(), c.error) << c.line;
    }
  }
}

}  // namespace
}  // namespace kelvane
