#include "tunnel/spare_records.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <vector>

namespace kelvane {
namespace {

// Opens and closes `count` sockets at once on `loop`, leaving as many records
// in its reactor's pool.
void openAndClose(asio::io_context& loop, size_t count) {
  std::vector<asio::ip::tcp::socket> sockets;
  for (size_t i = 0; i < count; ++i) {
    sockets.emplace_back(loop);
    asio::error_code ec;
    sockets.back().open(asio::ip::tcp::v4(), ec);
    ASSERT_FALSE(ec) << ec.message();
  }
}

TEST(SpareRecordsTest, TakesEveryRecordOfAClosedSocketOnceAndFreesThem) {
  asio::io_context loop(1);
  openAndClose(loop, 40);
  SpareRecords taken = SpareRecords::takeFrom(loop);
  EXPECT_EQ(taken.count(), 40u);
  EXPECT_EQ(SpareRecords::takeFrom(loop).count(), 0u);

  // Sockets opened afterwards get records of their own; a leak checker
  // reports the taken records if dropping them frees none.
  openAndClose(loop, 3);
  taken = SpareRecords::takeFrom(loop);
  EXPECT_EQ(taken.count(), 3u);
}

TEST(SpareRecordsTest, LeavesTheRecordsOfOpenSocketsAlone) {
  asio::io_context loop(1);
  asio::ip::tcp::acceptor listener(loop, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(loop);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket server = listener.accept();
  openAndClose(loop, 5);
  EXPECT_EQ(SpareRecords::takeFrom(loop).count(), 5u);

  // The open sockets still wait and wake through their records.
  bool readable = false;
  server.async_wait(asio::socket_base::wait_read,
                    [&](const asio::error_code& ec) { readable = !ec; });
  asio::write(client, asio::buffer("x", 1));
  loop.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(readable);
}

}  // namespace
}  // namespace kelvane
