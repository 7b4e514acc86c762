#include "tunnel/socket_records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <thread>

#include "tunnel/spare_records.h"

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

TEST(SocketRecordsTest, SpareRecordsAreFreedOnceTheConnectionsHaveHalved) {
  onFreshThread([] {
    asio::io_context loop;
    openReactor(loop);
    for (int i = 0; i < 100; ++i) socketRecordsConnectionStarted(loop.get_executor());
    const size_t reserved = socketRecordsReserved();
    ASSERT_EQ(reserved, 64u + 64u + 64u + 96u);
    // A load that wavers keeps its records: 80 connections need 160 of 288.
    for (int i = 0; i < 20; ++i) socketRecordsConnectionEnded();
    EXPECT_EQ(socketRecordsLook(loop.get_executor()), 0u);
    EXPECT_EQ(socketRecordsLook(loop.get_executor()), 0u);
    EXPECT_EQ(socketRecordsReserved(), reserved);
    // Fallen below half: taken at one look, freed at the next.
    for (int i = 0; i < 50; ++i) socketRecordsConnectionEnded();
    EXPECT_EQ(socketRecordsLook(loop.get_executor()), 0u);
    EXPECT_EQ(socketRecordsReserved(), 60u);
    // Each block reused what the pool held, which no real socket took here:
    // the pool holds the largest block.
    EXPECT_EQ(socketRecordsLook(loop.get_executor()), 96u);
    EXPECT_EQ(socketRecordsLook(loop.get_executor()), 0u);
    EXPECT_EQ(SpareRecords::takeFrom(loop).count(), 0u);
    // Growing again makes blocks again.
    socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 60u + 64u);
  });
}

// Two connected sockets on `loop`: the first is the loop's end.
std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connectedPair(
    asio::io_context& loop, asio::ip::tcp::acceptor& listener) {
  asio::ip::tcp::socket outer(loop);
  outer.connect(listener.local_endpoint());
  return {listener.accept(), std::move(outer)};
}

// A socket closed by another's handler can still have an event queued behind
// that handler, naming its record. Under the address sanitizer, freeing the
// record before the event is handled fails this test.
TEST(SocketRecordsTest, ARecordIsFreedOnlyAfterTheEventsQueuedForItsSocket) {
  onFreshThread([] {
    asio::io_context loop;
    asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
    auto [first, firstPeer] = connectedPair(loop, listener);
    auto [second, secondPeer] = connectedPair(loop, listener);
    socketRecordsConnectionStarted(loop.get_executor());
    socketRecordsConnectionEnded();

    // Both become readable before the loop runs, so one wait on the kernel
    // returns both; the first one's handler closes the second.
    asio::write(firstPeer, asio::buffer("a", 1));
    asio::write(secondPeer, asio::buffer("b", 1));
    bool closedSecond = false;
    first.async_wait(asio::socket_base::wait_read, [&](const asio::error_code& ec) {
      ASSERT_FALSE(ec) << ec.message();
      asio::error_code ignored;
      second.close(ignored);
      closedSecond = true;
      EXPECT_EQ(socketRecordsLook(loop.get_executor()), 0u);
    });
    size_t freed = 0;
    asio::steady_timer later(loop, std::chrono::milliseconds(20));
    later.async_wait(
        [&](const asio::error_code&) { freed = socketRecordsLook(loop.get_executor()); });
    loop.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(closedSecond);
    // The block's records and the second socket's.
    EXPECT_EQ(freed, 65u);
  });
}

TEST(SocketRecordsTest, ATakingOverThreadGoesOnWithTheCountsItWasHanded) {
  asio::io_context loop;
  openReactor(loop);
  HandedState handed;
  onFreshThread([&] {
    for (int i = 0; i < 40; ++i) socketRecordsConnectionStarted(loop.get_executor());
    ASSERT_EQ(socketRecordsReserved(), 128u);
    handed = socketRecordsHandOver();
    EXPECT_EQ(socketRecordsReserved(), 0u);
  });
  onFreshThread([&] {
    socketRecordsTakeOver(handed);
    EXPECT_EQ(socketRecordsReserved(), 128u);
    // The 40 connections still count: 24 more fit the records, the 25th does not.
    for (int i = 0; i < 24; ++i) socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 128u);
    socketRecordsConnectionStarted(loop.get_executor());
    EXPECT_EQ(socketRecordsReserved(), 192u);
  });
}

}  // namespace
}  // namespace kelvane
