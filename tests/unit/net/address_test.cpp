#include "net/address.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

TEST(JoinHostPort, BracketsAnyHostWithAColon) {
  EXPECT_EQ(joinHostPort("::1", 8443), "[::1]:8443");
  EXPECT_EQ(joinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(joinHostPort("db.local", 5432), "db.local:5432");
  EXPECT_EQ(joinHostPort("", 8080), ":8080");
  EXPECT_EQ(joinHostPort("[::1]", 1), "[[::1]]:1");
  EXPECT_EQ(joinHostPort("h", -1), "h:-1");
}

TEST(UnixSocketPath, FindsThePathOfAHostOrOfTheAddressJoinedFromIt) {
  const struct {
    const char* text;
    std::optional<std::string_view> path;
  } cases[] = {
      {"unix:/run/app.sock", "/run/app.sock"}, {"[unix:/run/app.sock]:0", "/run/app.sock"},
      {"[unix:/odd]:name]:80", "/odd]:name"},  {"unix:", ""},
      {"127.0.0.1:80", std::nullopt},          {"[::1]:80", std::nullopt},
      {"Unix:/run/app.sock", std::nullopt},    {"[unix:/run/app.sock", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unixSocketPath(c.text), c.path) << c.text;
}

TEST(SplitHostPort, ParsesWhatJoinWritesAndRefusesTheRest) {
  struct Case {
    const char* address;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"[::1]:8443", true, "::1", 8443},
      {"127.0.0.1:80", true, "127.0.0.1", 80},
      {":8080", true, "", 8080},
      {"[fe80::1%lo]:1", true, "fe80::1%lo", 1},
      {"[[::1]]:1", false, "", 0},
      {"h:-1", false, "", 0},
      {"h:65536", false, "", 0},
      {"h:", false, "", 0},
      {"h", false, "", 0},
      {"::1:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"[::1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.address);
    EXPECT_EQ(r.has_value(), c.ok) << c.address;
    if (r && c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

}  // namespace
}  // namespace kelvane
