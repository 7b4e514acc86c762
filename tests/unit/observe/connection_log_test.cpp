#include "observe/connection_log.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kelvane {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;

// 2026-12-31T21:15:00.123Z
const auto kEnd = std::chrono::system_clock::time_point(1798751700123ms);

TEST(ConnectionLog, QuotesOnlyValuesThatCouldBreakAField) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"CN=client,O=Example", "CN=client,O=Example"},
      {"", "\"\""},
      {"tls: handshake: connection closed by peer",
       "\"tls: handshake: connection closed by peer\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"two\nlines", "\"two\\x0alines\""},
      {"tab\there", "\"tab\\x09here\""},
      {"del\x7f", "\"del\\x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(logFieldValue(c.text), c.shown) << c.text;
}

TEST(ConnectionLog, ShowsClientsOfEitherFamily) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:51234"},
      {"::1", "[::1]:51234"},
      {"fe80::1", "[fe80::1]:51234"},
      {"::ffff:10.1.2.3", "10.1.2.3:51234"},  // through a dual-stack listener
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clientAddressText(tcp::endpoint(make_address(c.address), 51234)), c.shown);
  }
}

TEST(ConnectionLog, StampsTheEndInUtcToTheMillisecond) {
  EXPECT_EQ(utcTimestamp(kEnd), "2026-12-31T21:15:00.123Z");
  EXPECT_EQ(utcTimestamp(std::chrono::system_clock::time_point(5ms)), "1970-01-01T00:00:00.005Z");
}

ConnectionReport report(Outcome outcome, uint64_t up, uint64_t down) {
  ConnectionReport r;
  r.tunnel = 0;
  r.client = tcp::endpoint(make_address("127.0.0.1"), 51234);
  r.outcome = outcome;
  r.bytesUp = up;
  r.bytesDown = down;
  return r;
}

TEST(ConnectionLog, MonoLinesNameTheOutcomeAndOnlyTheDetailsKnown) {
  const char* label = "<127.0.0.1:8443 -> 127.0.0.1:9000>";
  struct Case {
    Outcome outcome;
    EndDetails details;
    const char* expected;
  } cases[] = {
      {Outcome::kClosed,
       {},
       "SUCCESS: <127.0.0.1:8443 -> 127.0.0.1:9000> time=2026-12-31T21:15:00.123Z "
       "client=127.0.0.1:51234 outcome=closed up=120 down=4096 duration=0.013\n"},
      {Outcome::kRejectedByPin,
       {"tls: certificate verification failed: application verification failure",
        "CN=unlisted client"},
       "WARNING: <127.0.0.1:8443 -> 127.0.0.1:9000> time=2026-12-31T21:15:00.123Z "
       "client=127.0.0.1:51234 outcome=rejected-by-pin reason=\"tls: certificate verification "
       "failed: application verification failure\" subject=\"CN=unlisted client\" up=120 "
       "down=4096 duration=0.013\n"},
      {Outcome::kDialFailed,
       {"dial tcp 127.0.0.1:9: connect: Connection refused", ""},
       "WARNING: <127.0.0.1:8443 -> 127.0.0.1:9000> time=2026-12-31T21:15:00.123Z "
       "client=127.0.0.1:51234 outcome=dial-failed reason=\"dial tcp 127.0.0.1:9: connect: "
       "Connection refused\" up=120 down=4096 duration=0.013\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        formatConnectionLine(label, report(c.outcome, 120, 4096), c.details, kEnd, 13ms, true),
        c.expected);
  }
}

TEST(ConnectionLog, ValuesAreNeverReadAsAFormat) {
  const std::string line =
      formatConnectionLine("<a:1 -> b:2>", report(Outcome::kHandshakeFailed, 0, 0),
                           {"100% %s %d", ""}, kEnd, 2500ms, true);
  EXPECT_NE(line.find(" reason=\"100% %s %d\" "), std::string::npos) << line;
  EXPECT_NE(line.find(" duration=2.500\n"), std::string::npos) << line;
}

TEST(ConnectionLog, ColourLinesUseTheStatusLineColours) {
  const std::string line = formatConnectionLine("<a:1 -> b:2>", report(Outcome::kIdleTimeout, 1, 2),
                                                {}, kEnd, 1ms, false);
  EXPECT_EQ(line,
            "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208m\x1b[38;5;32m<a:1 -> b:2>\x1b[38;5;208m "
            "time=\x1b[38;5;32m2026-12-31T21:15:00.123Z\x1b[38;5;208m "
            "client=\x1b[38;5;32m127.0.0.1:51234\x1b[38;5;208m "
            "outcome=\x1b[38;5;32midle-timeout\x1b[38;5;208m up=\x1b[38;5;36m1\x1b[38;5;208m "
            "down=\x1b[38;5;36m2\x1b[38;5;208m duration=\x1b[38;5;32m0.001\x1b[38;5;208m"
            "\x1b[0m\n");
}

}  // namespace
}  // namespace kelvane
