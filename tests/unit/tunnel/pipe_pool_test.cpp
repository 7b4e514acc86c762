#include "tunnel/pipe_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kelvane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SplicePipePoolTest, AThreadThatTakesOverAPoolHasItsPipesStillOpen) {
  HandedState handed;
  int readEnd = -1;
  int writeEnd = -1;
  std::thread([&] {
    SplicePipe pipe = SplicePipe::take();
    ASSERT_TRUE(pipe.valid());
    readEnd = pipe.readEnd();
    writeEnd = pipe.writeEnd();
    pipe.giveBack();
    handed = SplicePipe::handOverPool();
  }).join();
  // The thread has ended, and its pool with it: the handed pipe outlives both.
  ASSERT_TRUE(isOpen(readEnd));
  ASSERT_TRUE(isOpen(writeEnd));
  std::thread([&] {
    SplicePipe::takeOverPool(handed);
    SplicePipe pipe = SplicePipe::take();
    EXPECT_EQ(pipe.readEnd(), readEnd);
    EXPECT_EQ(pipe.writeEnd(), writeEnd);
    const char byte = 'x';
    char back = 0;
    ASSERT_EQ(::write(pipe.writeEnd(), &byte, 1), 1);
    ASSERT_EQ(::read(pipe.readEnd(), &back, 1), 1);
    EXPECT_EQ(back, 'x');
  }).join();
  // Dropped on the last thread rather than given back: closed.
  EXPECT_FALSE(isOpen(readEnd));
}

}  // namespace
}  // namespace kelvane
