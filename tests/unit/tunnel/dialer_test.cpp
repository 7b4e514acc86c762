#include "tunnel/dialer.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>

namespace kelvane {
namespace {

using asio::ip::tcp;

// Runs one dial to completion and returns what it reported.
Status dialOnce(const std::string& address) {
  asio::io_context context;
  std::optional<Status> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        tcp::socket socket(context);
        outcome = co_await connectTcp(socket, address);
      },
      [](std::exception_ptr) {});
  context.run();
  EXPECT_TRUE(outcome.has_value());
  return outcome.value_or(Error("dial did not finish"));
}

int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - 1;  // the directory's own descriptor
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
  Status status = dialOnce(port.address());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "dial tcp " + port.address() + ": connect: Connection refused");
  EXPECT_EQ(status->errnum(), ECONNREFUSED);
}

TEST(ConnectTcp, NoDescriptorLeftIsReportedAsSuch) {
  RefusingPort port;
  asio::io_context context;  // its own descriptors come before the limit
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(openDescriptors()) + 2;  // the loop's own two
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  Status status = dialOnce(port.address());
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "dial tcp " + port.address() + ": socket: Too many open files");
  EXPECT_EQ(status->errnum(), EMFILE);
}

}  // namespace
}  // namespace kelvane
