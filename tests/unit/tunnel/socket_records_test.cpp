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

// Reserves on a fresh thread with the soft descriptor limit set `above` the
// descriptors open now, and returns what was reserved.
size_t reservedWithLimit(int above) {
  struct rlimit saved {};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  size_t reserved = 0;
  onFreshThread([&] {
    asio::io_context loop;
    openReactor(loop);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + above);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    socketRecordsConnectionStarted(loop.get_executor());
    reserved = socketRecordsReserved();
    // The connection's own sockets still find descriptors.
    asio::ip::tcp::socket own(loop);
    asio::error_code ec;
    own.open(asio::ip::tcp::v4(), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  });
  return reserved;
}

TEST(SocketRecordsTest, LeavesTheLastDescriptorsToTheConnections) {
  // 64 descriptors (an eighth of the limit, at least 64) are never taken.
  EXPECT_EQ(reservedWithLimit(10), 0u);
  const size_t someRoom = reservedWithLimit(64 + 20);
  EXPECT_GT(someRoom, 0u);
  EXPECT_LT(someRoom, 64u);
}

TEST(SocketRecordsTest, AShortBlockIsNotRetriedUntilTheLoadHasHalved) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  onFreshThread([&saved] {
    asio::io_context loop;
    openReactor(loop);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 64 + 20);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    socketRecordsConnectionStarted(loop.get_executor());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const size_t shortBlock = socketRecordsReserved();
    ASSERT_GT(shortBlock, 0u);
    ASSERT_LT(shortBlock, 64u);
    // Descriptors are plentiful again, but the loop stays as busy: no new try.
    int connections = 1;
    for (; connections * 2 <= static_cast<int>(shortBlock) + 8; ++connections) {
      socketRecordsConnectionStarted(loop.get_executor());
    }
    EXPECT_EQ(socketRecordsReserved(), shortBlock);
    // Once the loop's connections have halved, growing tries again.
    while (connections * 2 > static_cast<int>(shortBlock) / 2) {
      socketRecordsConnectionEnded();
      --connections;
    }
    while (connections * 2 <= static_cast<int>(shortBlock)) {
      socketRecordsConnectionStarted(loop.get_executor());
      ++connections;
    }
    socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), shortBlock + 64);
  });
}

}  // namespace
}  // namespace kelvane
