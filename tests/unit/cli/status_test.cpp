#include "cli/status.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvane {
namespace {

std::string line(bool exitFlag, int code, bool mono, std::string_view format,
                 std::vector<FormatArg> args, const Error* error = nullptr) {
  return formatStatusLine(exitFlag, code, mono, format, args, error);
}

// Code 0 is a success even with the exit flag set. For the other codes the flag decides: code 4
// with it gives ABORTED, code -1 without it WARNING.
TEST(StatusLine, MonoKindsFollowCodeThenExitFlag) {
  struct Case {
    bool exitFlag;
    int code;
    const char* expected;
  } cases[] = {
      {false, 0, "SUCCESS: Start successfully.\n"},
      {true, 0, "SUCCESS: Start successfully.\n"},
      {true, 4, "ABORTED: Start successfully.\n"},
      {false, -1, "WARNING: Start successfully.\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.exitFlag, c.code, true, "Start successfully.", {}), c.expected);
  }
}

TEST(StatusLine, ColouredSuccessLine) {
  EXPECT_EQ(line(false, 0, false, "Start successfully.", {}),
            "\x1b[38;5;22;1mSUCCESS: \x1b[0;38;5;28mStart successfully.\x1b[0m\n");
}

// After each argument the colour of the message is set again, 208 in the warning and 9 in the
// aborted line, even when no text follows, as after the lone %v.
TEST(StatusLine, ColoursEachArgumentAndResumesMessageColour) {
  EXPECT_EQ(line(false, -1, false, "Entry %d:%s.", {3, "<:1 -> a:2>"}),
            "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mEntry \x1b[38;5;36m3\x1b[38;5;208m:"
            "\x1b[38;5;32m<:1 -> a:2>\x1b[38;5;208m.\x1b[0m\n");
  EXPECT_EQ(line(true, 2, false, "%v", {7}),
            "\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m\x1b[38;5;2m7\x1b[38;5;9m\x1b[0m\n");
}

TEST(StatusLine, ErrorSuffixMonoAndColour) {
  // The percent signs in this text must come out as they are. The error line starts with nine
  // blanks, the width of "ABORTED: ".
  Error error("boom %s 100%");
  EXPECT_EQ(line(true, 4, true, "Failed to get current user.", {}, &error),
            "ABORTED: Failed to get current user.\n         Error: boom %s 100%.\n");
  EXPECT_EQ(line(false, -1, false, "Failed: %s.", {"x"}, &error),
            "\x1b[38;5;166;1mWARNING: \x1b[0;38;5;208mFailed: \x1b[38;5;32mx\x1b[38;5;208m."
            "\x1b[0m\n         \x1b[38;5;1;1mError: \x1b[0m\x1b[38;5;196mboom %s 100%"
            "\x1b[38;5;196m.\x1b[0m\n");
}

TEST(StatusLine, ArgumentTextIsNeverReadAsFormat) {
  EXPECT_EQ(line(false, -1, true, "Failed to start tunnel: %s.", {"<%d:%s>"}),
            "WARNING: Failed to start tunnel: <%d:%s>.\n");
}

TEST(CheckError, AbsentErrorPrintsNothingAndReturnsFalse) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckError(Status{}, false, -1, true, "never %s", "x"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CheckError, PresentErrorWithoutExitReturnsTrue) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckError(Status(std::unexpected(Error("e"))), false, -1, true, "w %d", 5));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: w 5\n         Error: e.\n");
}

// The list holds two arguments for three verbs; %% takes none, so %v is the one left over and
// prints as missing.
TEST(FormatMessage, VerbsPercentAndMissingArguments) {
  std::vector<FormatArg> args = {"a", 12};
  EXPECT_EQ(formatMessage("%s-%d-%%-%v", args), "a-12-%-%!v(MISSING)");
  EXPECT_EQ(formatMessage("50% done", {}), "50% done");
  EXPECT_EQ(formatMessage("trailing %", {}), "trailing %");
}

TEST(JournalPriority, EveryLineOfAMessageCarriesItsKindsPriority) {
  struct Case {
    bool exitFlag;
    int code;
    const char* line;
    const char* marked;
  } cases[] = {
      {false, 0, "SUCCESS: Start successfully.\n", "<6>SUCCESS: Start successfully.\n"},
      {false, -1, "WARNING: Failed.\n         Error: boom.\n",
       "<4>WARNING: Failed.\n<4>         Error: boom.\n"},
      {true, 4, "ABORTED: No tunnels were activated.\n",
       "<3>ABORTED: No tunnels were activated.\n"},
      {true, 0, "SUCCESS: x\n", "<6>SUCCESS: x\n"},
      {false, -1, "\x1b[0mWARNING: a\x1b[0m\n         \x1b[38;5;1;1mError: b\x1b[0m\n",
       "<4>\x1b[0mWARNING: a\x1b[0m\n<4>         \x1b[38;5;1;1mError: b\x1b[0m\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(linesWithPriority(c.line, c.exitFlag, c.code), c.marked);
}

TEST(JournalPriority, OnlyTheFileThatJournalStreamNamesIsTheJournal) {
  struct Case {
    const char* journalStream;
    bool names;
  } cases[] = {
      {"64769:1234567", true},
      {"64769:1234568", false},
      {"1:1234567", false},
      {nullptr, false},
      {"", false},
      {"64769", false},
      {"64769:", false},
      {":1234567", false},
      {"64769:1234567x", false},
      {"-1:1234567", false},
      {"64769:1234567:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(namesJournalStream(c.journalStream, 64769, 1234567), c.names)
        << (c.journalStream ? c.journalStream : "(unset)");
  }
}

}  // namespace
}  // namespace kelvane
