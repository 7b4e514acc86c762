#include "tunnel/loop_thread.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// What each hook saw, in order, with the thread it ran on.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::thread::id>> events;
  void add(std::string what) {
    std::lock_guard lock(mutex);
    events.emplace_back(std::move(what), std::this_thread::get_id());
  }
};

// Set once the thread-local destructors of a thread that touched it have run,
// which is when the thread ends.
std::atomic<bool> witnessedEnd{false};
struct EndWitness {
  ~EndWitness() { witnessedEnd = true; }
};
thread_local EndWitness endWitness;

TEST(LoopThreadTest, AHandedOverLoopGoesOnWithItsHandlersOnAFreshThreadOnceTheOldOneHasEnded) {
  asio::io_context loop;
  Seen seen;
  witnessedEnd = false;
  bool endedBeforeTakeOver = false;
  LoopThread thread(
      loop,
      [&](bool takingOver) {
        if (takingOver) endedBeforeTakeOver = witnessedEnd;
        seen.add(takingOver ? "enter, taking over" : "enter");
      },
      [&] {
        seen.add("leave");
        // Slow, so that a fresh thread that did not wait would enter first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      });
  asio::post(loop, [&] {
    (void)&endWitness;
    seen.add("first handler");
    thread.handOver();
    // Queued behind the hand-over: the fresh thread runs it.
    asio::post(loop, [&] { seen.add("second handler"); });
  });
  thread.start();
  thread.join();

  ASSERT_EQ(seen.events.size(), 5u);
  const std::vector<std::string> expected = {"enter", "first handler", "leave",
                                             "enter, taking over", "second handler"};
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen.events[i].first, expected[i]);
  const std::thread::id old = seen.events[0].second;
  const std::thread::id fresh = seen.events[3].second;
  EXPECT_NE(old, fresh);
  EXPECT_EQ(seen.events[1].second, old);
  EXPECT_EQ(seen.events[2].second, old);
  EXPECT_EQ(seen.events[4].second, fresh);
  EXPECT_TRUE(endedBeforeTakeOver);
}

TEST(LoopThreadTest, TheBlocksTheOldThreadKeptForReuseAreFreedBeforeTheFreshOneStarts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's per-thread cache";
#endif
  constexpr size_t kBlocks = 7;  // as many as glibc keeps of one size
  constexpr size_t kBlockSize = 1000;
  asio::io_context loop;
  size_t inUseAfterFrees = 0;
  size_t inUseAtTakeOver = 0;
  LoopThread thread(
      loop,
      [&](bool takingOver) {
        if (takingOver) inUseAtTakeOver = mallinfo2().uordblks;
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  asio::post(loop, [&] {
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);
    for (size_t i = 0; i < kBlocks; ++i) blocks.push_back(std::malloc(kBlockSize));
    for (void* block : blocks) std::free(block);
    // Still counted as in use: the thread keeps them for its next requests.
    inUseAfterFrees = mallinfo2().uordblks;
    thread.handOver();
  });
  thread.start();
  thread.join();
  ASSERT_GT(inUseAtTakeOver, 0u);
  EXPECT_LE(inUseAtTakeOver + kBlocks * kBlockSize, inUseAfterFrees);
}

}  // namespace
}  // namespace kelvane
