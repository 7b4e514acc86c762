#include "tunnel/dialer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace kelvane {
namespace {

using asio::ip::tcp;

// Runs one dial to completion on `context` and returns what it reported.
Status dialOnce(asio::io_context& context, const std::string& address) {
  std::optional<Status> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(context);
        outcome = co_await connectTcp(socket, address);
      },
      [](std::exception_ptr) {});
  context.run();
  context.restart();
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(Status(std::unexpected(Error("dial did not finish"))));
}

// The lowest descriptor number free now: a limit at it leaves none to open.
int lowestFreeDescriptor() {
  int probe = dup(0);
  close(probe);
  return probe;
}

// A loopback port that refuses: bound for the test's length, never listening.
struct RefusingPort {
  RefusingPort() {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
  }
  asio::io_context context;
  tcp::socket socket{context};
};

TEST(ConnectTcp, RefusedPortSaysSo) {
  RefusingPort port;
  asio::io_context context;
  Status status = dialOnce(context, port.address());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "dial tcp " + port.address() + ": connect: Connection refused");
  EXPECT_EQ(status.error().errnum(), ECONNREFUSED);
}

TEST(ConnectTcp, NoDescriptorLeftIsReportedAsSuch) {
  RefusingPort port;
  // The loop's own descriptors (its reactor, the resolver's) come before the
  // limit: a dial that worked once has them all.
  asio::io_context context;
  ASSERT_FALSE(dialOnce(context, port.address()).has_value());
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Status status = dialOnce(context, port.address());
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "dial tcp " + port.address() + ": socket: Too many open files");
  EXPECT_EQ(status.error().errnum(), EMFILE);
}

}  // namespace
}  // namespace kelvane
