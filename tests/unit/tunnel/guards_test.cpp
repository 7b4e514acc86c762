/*
 * Checks how a listener's two optional timeout settings turn into durations, how an idle limit in
 * seconds turns into keepalive probes, and that those probes reach a real socket. An unset setting
 * and an explicit zero are different inputs, so the timeout cases pass both. The last case reads
 * the option back from the kernel, which tests the effect and not just the returned status.
 */
#include "tunnel/guards.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <optional>

namespace kelvane {
namespace {

using std::chrono::seconds;

TCPListen listenWith(std::optional<int32_t> handshake, std::optional<int32_t> idle) {
  TCPListen listen;
  listen.HandshakeTimeout.value = handshake;
  listen.IdleTimeout.value = idle;
  return listen;
}

TEST(Guards, HandshakeTimeoutIsOnBy60SecondsUnlessSetOrSwitchedOff) {
  struct Case {
    std::optional<int32_t> setting;
    seconds expected;
  } cases[] = {
      {std::nullopt, seconds(60)},
      {0, seconds(0)},
      {1, seconds(1)},
      {86400, seconds(86400)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handshakeTimeout(listenWith(c.setting, std::nullopt)), c.expected);
  }
}

TEST(Guards, IdleTimeoutIsOffUnlessSet) {
  EXPECT_EQ(idleTimeout(listenWith(std::nullopt, std::nullopt)), seconds(0));
  EXPECT_EQ(idleTimeout(listenWith(std::nullopt, 30)), seconds(30));
  // The handshake's bound is not the relay's.
  EXPECT_EQ(idleTimeout(listenWith(5, std::nullopt)), seconds(0));
}

TEST(Guards, KeepaliveProbesComeAThirdOfTheIdleApartWithinBounds) {
  struct Case {
    int idle;
    int interval;
  } cases[] = {
      {1, 1}, {2, 1}, {3, 1}, {7, 2}, {60, 20}, {90, 30}, {91, 30}, {86400, 30},
  };
  // The interval is a third of the idle time, rounded down and held between 1 and 30: 7 gives 2, 2
  // would give 0 and is raised to 1, and 86400 is cut to 30.
  for (const Case& c : cases) {
    const KeepaliveProbes probes = keepaliveProbes(c.idle);
    EXPECT_EQ(probes.idle, c.idle);
    EXPECT_EQ(probes.interval, c.interval) << c.idle;
    EXPECT_EQ(probes.count, 3);
  }
}

TEST(Guards, KeepaliveSetsItsProbesAndNamesTheOptionThatFails) {
  asio::io_context context;
  asio::ip::tcp::socket socket(context);
  socket.open(asio::ip::tcp::v4());
  ASSERT_TRUE(enableKeepalive(socket, 5).has_value());
  int value = 0;
  socklen_t length = sizeof value;
  ASSERT_EQ(::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &value, &length), 0);
  EXPECT_EQ(value, 1);
  // Never opened, so it has no descriptor to set an option on; the error must begin with the
  // option that failed.
  asio::ip::tcp::socket closed(context);
  Status status = enableKeepalive(closed, 5);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text().rfind("setsockopt SO_KEEPALIVE", 0), 0u) << status.error().text();
}

}  // namespace
}  // namespace kelvane
