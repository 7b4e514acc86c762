#include "tunnel/heap_tops.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kelvane {
namespace {

// What the process holds from the system for its heaps, over every arena.
size_t heapBytes() { return mallinfo2().arena; }

// On a thread of its own, as each loop is: takes blocks from the top of its
// heap, frees them, then hands the top back. Says what went wrong, if anything.
std::string keepAndHandBackAHeapTop() {
  constexpr size_t kBlocks = 1024;
  constexpr size_t kBlockSize = 2048;  // past glibc's per-thread cache, so frees reach the top
  constexpr size_t kTaken = kBlocks * kBlockSize;
  letHeapTopsGrowUnderLoad();
  std::string wrong;
  std::thread([&] {
    const size_t start = heapBytes();
    std::vector<void*> blocks;
    blocks.reserve(kBlocks);  // below the blocks, so that nothing in use stays above them
    for (size_t i = 0; i < kBlocks; ++i) {
      void* block = std::malloc(kBlockSize);
      static_cast<volatile char*>(block)[0] = 1;
      blocks.push_back(block);
    }
    if (heapBytes() < start + kTaken) wrong += "the blocks did not grow the heap; ";
    // Newest first, so that each one joins the free top of the heap.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
    if (heapBytes() < start + kTaken) wrong += "a free handed the top back under load; ";
    handBackHeapTop();
    // Not even glibc's usual 128 KiB of padding stays at the top.
    if (heapBytes() > start + kTaken / 32) wrong += "the top stayed after it was handed back; ";
  }).join();
  return wrong;
}

TEST(HeapTopsDeathTest, AThreadKeepsItsFreedHeapTopUnderLoadAndHandsItBackWhenAsked) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heaps";
#endif
  // In a fresh process of its own, whose heaps hold nothing that other tests
  // left behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string wrong = keepAndHandBackAHeapTop();
        std::fputs(wrong.c_str(), stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvane
