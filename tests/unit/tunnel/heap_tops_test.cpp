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

// A thread's heap as a loop may leave it when its load has gone: blocks freed
// lower down, one block still in use above them, and a free top.
struct HeapShape {
  const char* name;
  size_t freedBelow;  // bytes freed below the block in use
  size_t freedTop;    // bytes freed at the top, above it
};

constexpr size_t kBlockSize = 2048;  // past glibc's per-thread cache, so frees reach the heap

// Into `blocks`, which has room for them.
void takeBlocks(std::vector<void*>& blocks, size_t bytes) {
  for (size_t i = 0; i < bytes / kBlockSize; ++i) {
    void* block = std::malloc(kBlockSize);
    static_cast<volatile char*>(block)[0] = 1;
    blocks.push_back(block);
  }
}

// Newest first, so that each one joins the free space after it.
void freeBlocks(std::vector<void*>& blocks) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
  blocks.clear();
}

// On a thread of its own, as each loop is: shapes its heap, checks that the
// top is kept under load, then hands it back. Says what went wrong, if anything.
std::string keepAndHandBackAHeapTop(const HeapShape& shape) {
  letHeapTopsGrowUnderLoad();
  std::string wrong;
  std::thread([&] {
    const size_t start = heapBytes();
    // Room for the lists, below every block, so that nothing of theirs stays above.
    std::vector<void*> below, inUse, top;
    below.reserve(shape.freedBelow / kBlockSize);
    inUse.reserve(1);
    top.reserve(shape.freedTop / kBlockSize);
    takeBlocks(below, shape.freedBelow);
    takeBlocks(inUse, kBlockSize);
    takeBlocks(top, shape.freedTop);
    const size_t taken = shape.freedBelow + kBlockSize + shape.freedTop;
    if (heapBytes() < start + taken) wrong += "the blocks did not grow the heap; ";
    freeBlocks(below);
    freeBlocks(top);
    if (heapBytes() < start + taken) wrong += "a free handed the top back under load; ";
    handBackHeapTop();
    // What lies below the block in use stays; of the top not even glibc's
    // usual 128 KiB of padding does.
    if (heapBytes() > start + shape.freedBelow + 2 * kBlockSize + 16 * 1024) {
      wrong += "the top stayed after it was handed back; ";
    }
    freeBlocks(inUse);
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
  const HeapShape shapes[] = {
      {"a large free top", 0, 2 * 1024 * 1024},
      // The probe fits the free block below and is cut from there.
      {"a top below glibc's threshold over a larger free block", 512 * 1024, 100 * 1024},
  };
  for (const HeapShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    EXPECT_EXIT(
        {
          const std::string wrong = keepAndHandBackAHeapTop(shape);
          std::fputs(wrong.c_str(), stderr);
          std::_Exit(wrong.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace kelvane
