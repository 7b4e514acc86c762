#include "tunnel/copy_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane {
namespace {

// Each case runs on a thread of its own, so it starts from an empty pool.
template <typename F>
void onFreshThread(F f) {
  std::thread(f).join();
}

std::vector<CopyBuffer> takeSome(int n) {
  std::vector<CopyBuffer> buffers;
  for (int i = 0; i < n; ++i) buffers.push_back(CopyBuffer::take());
  return buffers;
}

TEST(CopyBufferPoolTest, FreesOnlyWhatAWholePeriodLeftUnused) {
  onFreshThread([] {
    takeSome(3);  // three buffers go back to the pool
    // They were in use during this period: none is freed yet.
    EXPECT_EQ(CopyBuffer::releaseIdle(), 0u);
    // One burst needs two of them in the next period; the third sat idle.
    takeSome(2);
    EXPECT_EQ(CopyBuffer::releaseIdle(), 1 * kCopyBufferSize);
    // A quiet period frees the rest, and then there is nothing left.
    EXPECT_EQ(CopyBuffer::releaseIdle(), 2 * kCopyBufferSize);
    EXPECT_EQ(CopyBuffer::releaseIdle(), 0u);
  });
}

TEST(CopyBufferPoolTest, ABufferTakenAfterAReleaseStillWorks) {
  onFreshThread([] {
    takeSome(2);
    CopyBuffer::releaseIdle();
    CopyBuffer::releaseIdle();
    CopyBuffer buffer = CopyBuffer::take();
    ASSERT_TRUE(buffer.valid());
    ASSERT_EQ(buffer.bytes().size(), kCopyBufferSize);
    buffer.bytes().back() = 'x';
    buffer.giveBack();
    EXPECT_FALSE(buffer.valid());
  });
}

}  // namespace
}  // namespace kelvane
