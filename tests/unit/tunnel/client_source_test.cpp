#include "tunnel/client_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "net/event_loops.h"
#include "tunnel/connection_slot.h"

namespace kelvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

int listenOnLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Echoes what one connection sends until it ends, within five seconds. With
// `thenRefuse` the listener closes once it has accepted, so later dials fail.
void echoOnce(int listening, bool thenRefuse = false) {
  pollfd waiting{listening, POLLIN, 0};
  const int fd = ::poll(&waiting, 1, 5000) == 1 ? ::accept(listening, nullptr, nullptr) : -1;
  if (thenRefuse) ::close(listening);
  if (fd < 0) return;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char bytes[256];
  for (ssize_t n; (n = ::recv(fd, bytes, sizeof bytes, 0)) > 0;) ::send(fd, bytes, n, MSG_NOSIGNAL);
  ::close(fd);
}

// A plain tunnel from a listener of its own to an echoing backend, with two
// loops that nothing runs until a case runs one on a thread of its own.
struct Fixture {
  EventLoops loops{2};
  uint16_t backendPort = 0;
  int backend = listenOnLoopback(backendPort);
  std::shared_ptr<ClientSource> source = makeSource();
  tcp::acceptor& listener = source->acceptor();
  uint16_t listenPort = listener.local_endpoint().port();

  ~Fixture() {
    if (backend >= 0) ::close(backend);
  }

  std::shared_ptr<ClientSource> makeSource() {
    tcp::acceptor listening(loops.loop(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->Listen.Addr = "127.0.0.1";
    tunnel->Listen.Port = listening.local_endpoint().port();
    tunnel->Connect.Addr = "127.0.0.1";
    tunnel->Connect.Port = backendPort;
    return std::make_shared<ClientSource>(std::move(listening), tunnel, 0, nullptr, nullptr, loops);
  }

  // What ends on loop 1 when a connection handed to it ends there, after
  // relaying or before it got that far.
  void endAConnectionOnLoop1(bool relayed = true) {
    ConnectionSlot slot(source, tcp::endpoint());
    if (relayed) {
      slot.releaseAfterRelay(Outcome::kClosed, 0, 0);
    } else {
      slot.release(Outcome::kDialFailed);
    }
  }
};

std::string receive(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, bytes.data() + got, size - got, 0);
    if (n <= 0) break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

TEST(ClientSourceTest, ALoopWhoseConnectionEndsServesTheNextWaitingClient) {
  Fixture f;
  std::thread backend(echoOnce, f.backend, false);
  // Waits in the listener's queue: nothing accepts on loop 0.
  const int client = connectTo(f.listenPort);
  ASSERT_EQ(::send(client, "hello", 5, 0), 5);

  // Loop 1 runs until the relay has ended and let go of the listener, which
  // must go before the loops do.
  std::atomic<bool> clientClosed{false};
  std::thread loop1([&] {
    f.loops.loop(1).poll();  // makes this thread loop 1's
    f.endAConnectionOnLoop1();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(clientClosed && f.source.use_count() == 1) &&
           std::chrono::steady_clock::now() < deadline) {
      f.loops.loop(1).run_one_for(50ms);
    }
  });
  EXPECT_EQ(receive(client, 5), "hello");
  EXPECT_EQ(f.source.use_count(), 2);  // the relay's
  ::shutdown(client, SHUT_WR);
  EXPECT_EQ(receive(client, 1), "");  // the relay passes the end on and closes
  ::close(client);
  backend.join();
  clientClosed = true;
  loop1.join();
  EXPECT_EQ(f.source.use_count(), 1);
}

TEST(ClientSourceTest, OnlyAConnectionThatRelayedTakesTheNextWaitingClient) {
  struct Case {
    const char* name;
    bool backendUp;  // else the first client's dial is refused
    bool nextTaken;
  };
  for (const Case& c : {Case{"relay ended", true, true}, Case{"dial failed", false, false}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Either way the next client's dial, if it gets one, is refused and ends it.
    std::thread backend;
    if (c.backendUp) {
      backend = std::thread(echoOnce, std::exchange(f.backend, -1), true);
    } else {
      ::close(std::exchange(f.backend, -1));
    }
    const int first = connectTo(f.listenPort);
    const int next = connectTo(f.listenPort);
    std::atomic<bool> firstEnded{false};
    std::thread loop1([&] {
      f.loops.loop(1).poll();
      f.endAConnectionOnLoop1();  // takes `first`
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!(firstEnded && f.source.use_count() == 1) &&
             std::chrono::steady_clock::now() < deadline) {
        f.loops.loop(1).run_one_for(50ms);
      }
    });
    if (c.backendUp) {
      EXPECT_EQ(::send(first, "hello", 5, 0), 5);
      EXPECT_EQ(receive(first, 5), "hello");
      ::shutdown(first, SHUT_WR);
    }
    EXPECT_EQ(receive(first, 1), "");  // closed where the connection ended
    firstEnded = true;
    loop1.join();
    if (backend.joinable()) backend.join();
    EXPECT_EQ(f.source.use_count(), 1);
    asio::error_code ec;
    f.listener.non_blocking(true, ec);
    tcp::socket waiting = f.listener.accept(ec);
    EXPECT_EQ(ec == asio::error::would_block, c.nextTaken) << ec.message();
    ::close(first);
    ::close(next);
  }
}

TEST(ClientSourceTest, ALoopFindingNoClientWaitingGoesOnAtOnce) {
  Fixture f;
  auto ended = std::async(std::launch::async, [&] {
    f.loops.loop(1).poll();
    f.endAConnectionOnLoop1();
  });
  if (ended.wait_for(2s) != std::future_status::ready) {
    ::close(connectTo(f.listenPort));  // lets a blocked accept return
    ended.wait();
    FAIL() << "ending a connection waited for a client";
  }
}

// Whether a client stays queued after a connection ends as `end` has it.
template <typename End>
void expectTheClientLeftWaiting(Fixture& f, End end) {
  const int client = connectTo(f.listenPort);
  std::thread(end).join();
  asio::error_code ec;
  f.listener.non_blocking(true, ec);
  tcp::socket waiting = f.listener.accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  ::close(client);
}

TEST(ClientSourceTest, AThreadThatRunsNoLoopLeavesTheClientWaiting) {
  Fixture f;
  expectTheClientLeftWaiting(f, [&] { f.endAConnectionOnLoop1(); });
}

TEST(ClientSourceTest, AConnectionThatNeverRelayedLeavesTheClientWaiting) {
  // Near the descriptor limit such a connection is a failed dial; taking the
  // next client would fail it the same way, one queued client after another.
  Fixture f;
  expectTheClientLeftWaiting(f, [&] {
    f.loops.loop(1).poll();
    f.endAConnectionOnLoop1(false);
    f.loops.loop(1).poll();
  });
}

}  // namespace
}  // namespace kelvane
