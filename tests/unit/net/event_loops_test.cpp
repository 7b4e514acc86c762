#include "net/event_loops.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// The descriptors the process holds, as the kernel lists them.
size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the listing's own
}

int lowestFreeDescriptor() {
  const int fd = ::dup(0);
  if (fd >= 0) ::close(fd);
  return fd;
}

TEST(EventLoopsTest, EachLoopHoldsItsDescriptorsFromTheStart) {
  for (unsigned count : {1u, 3u}) {
    const size_t before = openDescriptors();
    EventLoops loops(count);
    ASSERT_TRUE(loops.status().has_value()) << loops.status().error().text();
    EXPECT_EQ(openDescriptors() - before, count * EventLoops::kDescriptorsPerLoop) << count;
  }
}

TEST(EventLoopsTest, ReportsALoopThatFindsNoDescriptor) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = lowestFreeDescriptor();
  ASSERT_GE(lowest, 0);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  const EventLoops loops(2);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(loops.status().has_value());
  EXPECT_NE(loops.status().error().text().find("Too many open files"), std::string::npos)
      << loops.status().error().text();
}

TEST(EventLoopsTest, ClientsGoToEachLoopInTurn) {
  EventLoops loops(3);
  std::vector<size_t> order;
  for (int i = 0; i < 7; ++i) order.push_back(loops.inTurn());
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST(EventLoopsTest, AThreadKnowsTheLoopItRuns) {
  EventLoops loops(2);
  std::optional<size_t> seen;
  // A thread that runs loop 1's handlers becomes that loop's thread.
  std::thread([&] {
    loops.loop(1).poll();
    seen = EventLoops::callingLoop();
  }).join();
  EXPECT_EQ(seen, std::optional<size_t>(1));
  std::thread([&] { seen = EventLoops::callingLoop(); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST(EventLoopsTest, StartedLoopsRunOnThreadsOfTheirOwnUntilTheyAreDestroyed) {
  constexpr size_t kCount = 3;
  std::vector<std::promise<std::pair<std::optional<size_t>, std::thread::id>>> seen(kCount);
  {
    EventLoops loops(kCount);
    ASSERT_TRUE(loops.start().has_value());
    // Loop 0 is the caller's to run; the others run on threads of their own.
    for (size_t i = 1; i < kCount; ++i) {
      asio::post(loops.loop(i), [&seen, i] {
        seen[i].set_value({EventLoops::callingLoop(), std::this_thread::get_id()});
      });
    }
    std::vector<std::thread::id> threads{std::this_thread::get_id()};
    for (size_t i = 1; i < kCount; ++i) {
      auto future = seen[i].get_future();
      ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
      const auto [index, thread] = future.get();
      EXPECT_EQ(index, std::optional<size_t>(i));
      for (const auto& other : threads) EXPECT_NE(thread, other) << i;
      threads.push_back(thread);
    }
  }  // joins the loops' threads: a thread left running would end the test
}

}  // namespace
}  // namespace kelvane
