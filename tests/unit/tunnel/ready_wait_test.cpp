#include "tunnel/ready_wait.h"

#include <gtest/gtest.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <vector>

namespace kelvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on one loop; `near` is the end under test, non-blocking as
// the relays keep theirs, and at the user level too, so that its reads here
// say "would block".
class ReadyWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor listener(loop_, {asio::ip::make_address("127.0.0.1"), 0});
    far_.connect(listener.local_endpoint());
    near_ = listener.accept();
    near_.non_blocking(true);
  }

  void startWait(asio::socket_base::wait_type what) {
    waitUntilReady(near_, what, [this](const asio::error_code& ec) { completions_.push_back(ec); });
  }

  // Runs the loop until a wait completes or `within` passes; whether one did.
  bool completedWithin(std::chrono::milliseconds within) {
    const size_t before = completions_.size();
    loop_.restart();
    for (auto end = std::chrono::steady_clock::now() + within;
         completions_.size() == before && std::chrono::steady_clock::now() < end;) {
      loop_.run_one_for(10ms);
    }
    return completions_.size() > before;
  }

  // Lets the loop handle whatever events come for `during`, with no wait
  // pending on `near`.
  void pollFor(std::chrono::milliseconds during) {
    loop_.restart();
    for (auto end = std::chrono::steady_clock::now() + during;
         std::chrono::steady_clock::now() < end;) {
      loop_.poll();
    }
  }

  // Reads what `near` holds until it would block; the bytes read.
  size_t drain() {
    size_t total = 0;
    std::array<char, 4096> bytes;
    for (;;) {
      asio::error_code ec;
      total += near_.read_some(asio::buffer(bytes), ec);
      if (ec) return total;
    }
  }

  // Leaves a read wait pending on the quiet socket. The first wait on a socket
  // may come back once too early, with nothing to read.
  void startPendingRead() {
    for (int i = 0; i < 2; ++i) {
      startWait(tcp::socket::wait_read);
      if (!completedWithin(100ms)) return;
      ASSERT_EQ(drain(), 0u);
    }
    FAIL() << "every wait on a quiet socket came back at once";
  }

  asio::io_context loop_{1};
  // Keeps the loop's reactor running between waits, as a relay's loop does.
  asio::executor_work_guard<asio::io_context::executor_type> busy_{loop_.get_executor()};
  tcp::socket far_{loop_};
  tcp::socket near_{loop_};
  std::vector<asio::error_code> completions_;
};

TEST_F(ReadyWaitTest, AWaitLastsUntilNewBytesArrive) {
  ASSERT_NO_FATAL_FAILURE(startPendingRead());
  for (int round = 0; round < 3; ++round) {
    asio::write(far_, asio::buffer("ab", 2));
    ASSERT_TRUE(completedWithin(5000ms)) << "round " << round;
    EXPECT_FALSE(completions_.back());
    EXPECT_EQ(drain(), 2u);
    // The bytes that woke it are read: the next wait does not come back at
    // once, which would turn a relay's wait into a busy loop.
    startWait(tcp::socket::wait_read);
    EXPECT_FALSE(completedWithin(50ms)) << "round " << round;
  }
}

TEST_F(ReadyWaitTest, AfterForgettingReadinessEvenTheFirstWaitLastsUntilBytesArrive) {
  // The reactor has met the socket, with nothing to read, before the relay
  // takes it over.
  pollFor(100ms);
  forgetReadiness(near_);
  EXPECT_EQ(drain(), 0u);
  startWait(tcp::socket::wait_read);
  EXPECT_FALSE(completedWithin(100ms));
  asio::write(far_, asio::buffer("a", 1));
  EXPECT_TRUE(completedWithin(5000ms));
  EXPECT_EQ(drain(), 1u);
}

TEST_F(ReadyWaitTest, BytesThatArriveBeforeTheWaitStartsCompleteItAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startPendingRead());
  asio::write(far_, asio::buffer("a", 1));
  ASSERT_TRUE(completedWithin(5000ms));
  EXPECT_EQ(drain(), 1u);
  // The loop meets the next bytes while nothing waits on the socket; the wait
  // started afterwards must not miss them.
  asio::write(far_, asio::buffer("x", 1));
  pollFor(200ms);
  startWait(tcp::socket::wait_read);
  EXPECT_TRUE(completedWithin(50ms));
  EXPECT_EQ(drain(), 1u);
}

TEST_F(ReadyWaitTest, TheEndOfStreamCompletesAWait) {
  ASSERT_NO_FATAL_FAILURE(startPendingRead());
  far_.shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(completedWithin(5000ms));
  EXPECT_FALSE(completions_.back());
  char byte;
  asio::error_code ec;
  near_.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(ReadyWaitTest, ClosingTheSocketCancelsAPendingWait) {
  ASSERT_NO_FATAL_FAILURE(startPendingRead());
  near_.close();
  ASSERT_TRUE(completedWithin(1000ms));
  EXPECT_EQ(completions_.back(), asio::error::operation_aborted);
}

TEST_F(ReadyWaitTest, AWriteWaitLastsUntilThePeerTakesBytes) {
  near_.set_option(asio::socket_base::send_buffer_size(4096));
  far_.set_option(asio::socket_base::receive_buffer_size(4096));
  std::array<char, 65536> bytes{};
  auto fill = [&] {
    size_t sent = 0;
    for (int i = 0; i < 1000; ++i) {
      asio::error_code ec;
      sent += near_.write_some(asio::buffer(bytes), ec);
      if (ec) {
        EXPECT_EQ(ec, asio::error::would_block);
        break;
      }
    }
    return sent;
  };
  size_t sent = fill();
  // The first write wait may come back at once, with the socket still full.
  startWait(tcp::socket::wait_write);
  if (completedWithin(100ms)) {
    EXPECT_EQ(fill(), 0u);
    startWait(tcp::socket::wait_write);
    EXPECT_FALSE(completedWithin(100ms));
  }
  // The peer reads all that was sent, and the pending wait completes.
  std::array<char, 65536> in;
  for (size_t got = 0; got < sent;) got += far_.read_some(asio::buffer(in));
  EXPECT_TRUE(completedWithin(5000ms));
}

}  // namespace
}  // namespace kelvane
