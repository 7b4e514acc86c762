#include "tunnel/guards.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kelvane {
namespace {

// A peer that answers none of three probes is taken for gone.
constexpr int kKeepaliveProbes = 3;
// The probes come a third of the idle time apart, between 1 s and 30 s: a
// dead peer is found within about twice the idle time for short settings and
// within the idle time and 90 s for long ones.
constexpr int kLongestProbeInterval = 30;

}  // namespace

std::chrono::seconds handshakeTimeout(const TCPListen& listen) {
  return std::chrono::seconds(
      listen.HandshakeTimeout.value_or(static_cast<int32_t>(kDefaultHandshakeTimeout.count())));
}

std::chrono::seconds idleTimeout(const TCPListen& listen) {
  return std::chrono::seconds(listen.IdleTimeout.value_or(0));
}

KeepaliveProbes keepaliveProbes(int idleSeconds) {
  return {idleSeconds, std::clamp(idleSeconds / 3, 1, kLongestProbeInterval), kKeepaliveProbes};
}

Status enableKeepalive(asio::ip::tcp::socket& socket, int idleSeconds) {
  const KeepaliveProbes probes = keepaliveProbes(idleSeconds);
  const int fd = socket.native_handle();
  const int on = 1;
  const struct {
    int level;
    int name;
    const int* value;
    const char* what;
  } options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, &on, "SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, &probes.idle, "TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, &probes.interval, "TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, &probes.count, "TCP_KEEPCNT"},
  };
  for (const auto& option : options) {
    if (::setsockopt(fd, option.level, option.name, option.value, sizeof(int)) != 0) {
      return fail(Error::fromErrno(std::string("setsockopt ") + option.what));
    }
  }
  return {};
}

}  // namespace kelvane
