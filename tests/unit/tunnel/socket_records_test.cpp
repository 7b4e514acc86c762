#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <thread>

#include "tunnel/socket_records.h"

namespace kelvane {
namespace {

// Each case runs on a thread of its own, so it starts with nothing reserved.
template <typename F>
void onFreshThread(F f) {
  std::thread(f).join();
}

// Makes the loop open its own descriptors (epoll and the like) first.
void openReactor(asio::io_context& loop) {
  asio::ip::tcp::socket socket(loop);
  asio::error_code ignored;
  socket.open(asio::ip::tcp::v4(), ignored);
}

int openDescriptors() {
  int count = 0;
  for (int fd = 0; fd < 4096; ++fd) count += ::fcntl(fd, F_GETFD) != -1;
  return count;
}

TEST(SocketRecordsTest, ReservesInGrowingBlocksAsConnectionsOutgrowThem) {
  onFreshThread([] {
    asio::io_context loop;
    openReactor(loop);
    const int descriptorsBefore = openDescriptors();
    socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 64u);
    // Two records a connection: the first block lasts for 32 connections.
    for (int i = 1; i < 32; ++i) socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 64u);
    socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 128u);
    // Ended connections make room again before anything new is made.
    for (int i = 0; i < 10; ++i) socketRecordsConnectionEnded();
    for (int i = 0; i < 10; ++i) socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 128u);
    // The sockets that made the records are closed again.
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
  });
}

TEST(SocketRecordsTest, AShortageOfDescriptorsOnlyShrinksTheBlock) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  onFreshThread([&saved] {
    asio::io_context loop;
    openReactor(loop);
    const int spare = 10;
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + spare);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    socketRecordsConnectionStarted(loop.get_executor());
    const size_t reserved = socketRecordsReserved();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fewer than a whole block (some of the spare ones may fill gaps below).
    EXPECT_GT(reserved, 0u);
    EXPECT_LT(reserved, 64u);
    // Descriptors are still there for the connections themselves.
    const int fd = ::dup(0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace
}  // namespace kelvane
