#include "control/takeover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kelvane {
namespace {

TEST(TakeoverCounts, CarryEveryCountAndANameWithSpaces) {
  TunnelTotals totals;
  totals.name = "<127.0.0.1:443 -> [::1]:8443>";
  totals.accepted = 12345678901234ULL;
  totals.bytesUp = 7;
  totals.bytesDown = 9;
  for (size_t i = 0; i < kOutcomeCount; ++i) totals.ended[i] = i * 3;
  for (size_t i = 0; i < totals.handshake.buckets.size(); ++i) {
    totals.handshake.buckets[i] = i;
    totals.dial.buckets[i] = 100 + i;
  }
  totals.handshake.sumNanoseconds = 42;
  totals.dial.sumNanoseconds = 43;
  auto back = decodeTotals(encodeTotals(totals));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, totals.name);
  EXPECT_EQ(back->accepted, totals.accepted);
  EXPECT_EQ(back->bytesUp, totals.bytesUp);
  EXPECT_EQ(back->bytesDown, totals.bytesDown);
  EXPECT_EQ(back->ended, totals.ended);
  EXPECT_EQ(back->handshake.buckets, totals.handshake.buckets);
  EXPECT_EQ(back->dial.buckets, totals.dial.buckets);
  EXPECT_EQ(back->handshake.sumNanoseconds, 42u);
  EXPECT_EQ(back->dial.sumNanoseconds, 43u);
}

TEST(TakeoverCounts, RefuseTextsThatAreNone) {
  TunnelTotals named;
  named.name = "t";
  const std::string good = encodeTotals(named);
  const std::string cases[] = {
      "",
      "1 2 3",
      "x" + good,
      good.substr(0, good.rfind(' ')),                // no name
      "1 2 3 1,2 " + good.substr(good.find(' ', 6)),  // too few outcomes
      "-1" + good.substr(1),                          // a negative count
  };
  for (const std::string& text : cases) EXPECT_FALSE(decodeTotals(text)) << text;
}

// A descriptor of its own for each line that passes one.
ReceivedLine lineWith(std::string text, bool fd = false) {
  ReceivedLine line{std::move(text), {}};
  if (fd) line.fds.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return line;
}

TEST(TakeoverHandover, TakesTheAnswerAndRefusesLinesOutOfTurn) {
  Handover handover;
  struct Case {
    const char* text;
    bool fd;
    bool taken;
  } cases[] = {
      {"pid 4242", false, true},
      {"output", true, true},
      {"errors", true, true},
      {"mono 1", false, true},
      {"notify /run/systemd/notify", false, true},
      {"listener 127.0.0.1:443", true, true},
      {"listener [unix:/run/a b.sock]:0", true, true},
      {"socket-file 2049 77 /run/a b.sock", false, true},
      {"tickets 00ff10 127.0.0.1:443", false, true},
      {"metrics 127.0.0.1:9100", true, true},
      {"control", true, true},
      {"listener 127.0.0.1:80", false, false},  // the descriptor missing
      {"tickets 0g 127.0.0.1:443", false, false},
      {"mono yes", false, false},
      {"pid x", false, false},
      {"socket-file a 1 /p", false, false},
      {"whatever", false, false},
      {"end", false, true},
  };
  for (const Case& c : cases) {
    ReceivedLine line = lineWith(c.text, c.fd);
    EXPECT_EQ(static_cast<bool>(handover.take(line)), c.taken) << c.text;
  }
  EXPECT_TRUE(handover.ended);
  EXPECT_EQ(handover.pid, 4242);
  EXPECT_TRUE(handover.mono);
  EXPECT_EQ(handover.notifySocket, "/run/systemd/notify");
  ASSERT_EQ(handover.listeners.size(), 2u);
  ASSERT_EQ(handover.tickets.size(), 1u);
  EXPECT_EQ(handover.tickets[0].second, std::string("\x00\xff\x10", 3));

  // What the new daemon reads back from the record names the same pieces.
  const int report = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto adoption = Adoption::fromRecord(takeoverRecord(handover, ::dup(report), 30));
  ::close(report);
  ASSERT_TRUE(adoption) << adoption.error().text();
  EXPECT_EQ((*adoption)->previousPid(), 4242);
  EXPECT_EQ((*adoption)->takeTickets("127.0.0.1:443"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE((*adoption)->takeTickets("127.0.0.1:443"));  // taken once
  EXPECT_TRUE((*adoption)->takeMetrics("127.0.0.1:9100"));
  EXPECT_FALSE((*adoption)->takeMetrics("127.0.0.1:9100"));
  EXPECT_TRUE((*adoption)->takeControl());
  // The record's descriptors are the adoption's now, not the handover's too.
  for (auto& [address, fd] : handover.listeners) (void)fd.release();
  (void)handover.metrics->second.release();
  (void)handover.control.release();
}

TEST(TakeoverRecord, RefusesRecordsThatNameNoUsableDescriptor) {
  const char* cases[] = {
      "pid 1\n",            // no report descriptor
      "pid 1\nreport 1\n",  // a standard stream
      "pid 1\nreport x\n",
      "pid 1\nreport 9999\nlistener -3 127.0.0.1:1\n",
      "pid 1\nreport 9999\nfrobnicate 12\n",
  };
  for (const char* record : cases) EXPECT_FALSE(Adoption::fromRecord(record)) << record;
}

}  // namespace
}  // namespace kelvane
