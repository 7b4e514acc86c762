/*
 * Checks the parsing of a process stat line on made-up text, then readings of the live test
 * process. parseProcStat is given lines built by statLine as well as damaged ones.
 * readProcessStats is called twice, with two descriptors and one thread added in between, and
 * mainly the difference is compared, since the absolute numbers depend on the environment.
 */
#include "observe/process_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// A stat line with `name` as the command and the given thread count (field 20)
// and resident pages (field 24).
std::string statLine(std::string_view name, int threads, int pages) {
  // The pid, the name and the state S are fields 1 to 3, so the loop goes on at 4. The filler 7
  // differs from the thread and page counts in the table, so reading the wrong field shows.
  std::string line = "4242 (" + std::string(name) + ") S";
  for (int field = 4; field <= 52; ++field) {
    line += ' ';
    line += field == 20 ? std::to_string(threads) : field == 24 ? std::to_string(pages) : "7";
  }
  return line + "\n";
}

TEST(ProcessStatsTest, ReadsThreadsAndPagesFromAStatLine) {
  struct Case {
    std::string text;
    std::optional<ProcStatFields> fields;
  };
  const Case cases[] = {
      {statLine("kelvane", 16, 1234), ProcStatFields{16, 1234}},
      {statLine("a b", 3, 9), ProcStatFields{3, 9}},
      {statLine("x) 1 2 3 (y", 5, 11), ProcStatFields{5, 11}},  // ")" in the name
      {"4242 (kelvane) S 1 2 3", std::nullopt},                 // cut short
      {"no parenthesis at all", std::nullopt},
      {statLine("kelvane", -1, 5), std::nullopt},
  };
  for (const Case& c : cases) {
    const auto fields = parseProcStat(c.text);
    ASSERT_EQ(fields.has_value(), c.fields.has_value()) << c.text;
    // Both sides are empty here, as the assertion above has compared them.
    if (!fields) continue;
    EXPECT_EQ(fields->threads, c.fields->threads) << c.text;
    EXPECT_EQ(fields->residentPages, c.fields->residentPages) << c.text;
  }
}

TEST(ProcessStatsTest, CountsTheProcessAsItChanges) {
  // A sanitizer's runtime starts a thread of its own with the first thread
  // the process makes: let that happen before counting.
  std::thread([] {}).join();
  const auto before = readProcessStats();
  ASSERT_TRUE(before.has_value()) << before.error().text();
  EXPECT_GT(before->residentBytes, 0u);
  EXPECT_GE(before->maxDescriptors, before->openDescriptors);

  const int fds[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC),
                     ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  std::mutex mutex;
  std::condition_variable done;
  bool release = false;
  // The thread waits until release is set, so it still exists while the second reading is taken.
  std::thread extra([&] {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return release; });
  });
  const auto during = readProcessStats();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  done.notify_all();
  // Joined before the assertions below, because returning early with the thread still joinable
  // would end the process.
  extra.join();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(during.has_value()) << during.error().text();
  EXPECT_EQ(during->openDescriptors, before->openDescriptors + 2);
  EXPECT_EQ(during->threads, before->threads + 1);
}

}  // namespace
}  // namespace kelvane
