/*
 * Checks through descriptor numbers how a thread reuses its splice pipes: one given back stays
 * open and is the next one taken, while a dropped pipe, and those pooled by a thread that has
 * ended, are closed.
 */
#include "tunnel/pipe_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace kelvane {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each case runs on a thread of its own, so it starts from an empty pool.
template <typename F>
void onFreshThread(F f) {
  // The join returns after the thread's thread-local destructors, so its pool is gone when the
  // caller looks.
  std::thread(f).join();
}

TEST(SplicePipePoolTest, APipeGivenBackIsTheNextOneTakenAndStillCarriesBytes) {
  onFreshThread([] {
    SplicePipe first = SplicePipe::take();
    ASSERT_TRUE(first.valid());
    const int readEnd = first.readEnd();
    const int writeEnd = first.writeEnd();
    first.giveBack();
    EXPECT_FALSE(first.valid());
    ASSERT_TRUE(isOpen(readEnd));
    SplicePipe again = SplicePipe::take();
    EXPECT_EQ(again.readEnd(), readEnd);
    EXPECT_EQ(again.writeEnd(), writeEnd);
    const char byte = 'x';
    char back = 0;
    ASSERT_EQ(::write(again.writeEnd(), &byte, 1), 1);
    ASSERT_EQ(::read(again.readEnd(), &back, 1), 1);
    EXPECT_EQ(back, 'x');
  });
}

TEST(SplicePipePoolTest, ADroppedPipeAndAnEndedThreadsPoolAreClosed) {
  int dropped = -1;
  int pooled = -1;
  onFreshThread([&] {
    SplicePipe kept = SplicePipe::take();
    SplicePipe lost = SplicePipe::take();
    ASSERT_TRUE(kept.valid() && lost.valid());
    pooled = kept.readEnd();
    dropped = lost.readEnd();
    kept.giveBack();
  });
  // Nothing is opened between the join and these checks, so neither number can have been given to
  // a new file.
  EXPECT_FALSE(isOpen(dropped));
  EXPECT_FALSE(isOpen(pooled));
}

}  // namespace
}  // namespace kelvane
