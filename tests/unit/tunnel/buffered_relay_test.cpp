#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/error.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/buffered_relay_engine.h"
#include "tunnel/relay_fault.h"

namespace kelvane {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Bytes a scripted peer sends to carry a handshake on; payloads never hold it.
constexpr char kHandshakeByte = 'H';
// What a scripted read answers with while it runs, as a key update is answered.
constexpr char kRecordByte = 'K';

// How a scripted stream behaves, changed by a case while the relay runs.
struct Script {
  int handshakeBytesLeft = 0;  // > 0: in a handshake until that many have been read
  size_t answerPerRead = 0;    // record bytes each read that takes bytes writes
  asio::error_code readError;  // the next read, write or flush fails with it
  asio::error_code writeError;
  asio::error_code flushError;
  uint64_t taken = 0;  // bytes read off the socket
  uint64_t answered = 0;
  int endsSent = 0;
  int raggedEndsSent = 0;
  bool endsRagged = false;  // the peer's end of stream comes without close_notify
  int closes = 0;
  std::string unsent;  // records the socket has not taken yet
};

// A relay stream over one end of a socket pair whose reads, writes, records
// and handshakes a case scripts: in a handshake, reads take the handshake
// bytes and writes wait for them, as a TLS stream's do.
struct ScriptedStream {
  ScriptedStream(asio::io_context& context, int fd, std::shared_ptr<Script> s)
      : socket(context), script(std::move(s)) {
    socket.assign(tcp::v4(), fd);
  }
  tcp::socket socket;
  std::shared_ptr<Script> script;
};

int fdOf(ScriptedStream& stream) { return stream.socket.native_handle(); }

Attempt failure(int error) { return {asio::error_code(error, asio::error::get_system_category())}; }

// Sends what the socket takes of the records waiting.
Attempt sendUnsent(ScriptedStream& stream) {
  Script& s = *stream.script;
  while (!s.unsent.empty()) {
    ssize_t n = ::send(fdOf(stream), s.unsent.data(), s.unsent.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) return {{}, 0, Attempt::Need::kWritable};
    if (n < 0) return failure(errno);
    s.unsent.erase(0, static_cast<size_t>(n));
  }
  return {};
}

Attempt tryFlush(ScriptedStream& stream) {
  Script& s = *stream.script;
  if (s.flushError && !s.unsent.empty()) return {std::exchange(s.flushError, {})};
  return sendUnsent(stream);
}

Attempt tryRead(ScriptedStream& stream, std::span<char> buffer) {
  Script& s = *stream.script;
  if (s.readError) return {std::exchange(s.readError, {})};
  ssize_t n = ::recv(fdOf(stream), buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n == 0 && s.endsRagged) return {asio::ssl::error::stream_truncated};
  if (n == 0) return {asio::error::eof};
  if (n < 0 && errno == EAGAIN) return {{}, 0, Attempt::Need::kReadable};
  if (n < 0) return failure(errno);
  s.taken += static_cast<uint64_t>(n);
  size_t kept = 0;
  for (ssize_t i = 0; i < n; ++i) {
    if (s.handshakeBytesLeft > 0 && buffer[i] == kHandshakeByte) {
      --s.handshakeBytesLeft;
    } else {
      buffer[kept++] = buffer[i];
    }
  }
  if (s.answerPerRead > 0) {
    s.unsent.append(s.answerPerRead, kRecordByte);
    s.answered += s.answerPerRead;
    if (Attempt sent = sendUnsent(stream); sent.error) return sent;
  }
  if (kept == 0) return {{}, 0, Attempt::Need::kReadable};
  return {{}, kept};
}

Attempt tryWrite(ScriptedStream& stream, std::span<const char> data) {
  Script& s = *stream.script;
  if (Attempt sent = tryFlush(stream); sent.error || sent.need != Attempt::Need::kNothing) {
    return sent;
  }
  if (s.handshakeBytesLeft > 0) return {{}, 0, Attempt::Need::kReadable};
  if (s.writeError) return {std::exchange(s.writeError, {})};
  ssize_t n = ::send(fdOf(stream), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0 && errno == EAGAIN) return {{}, 0, Attempt::Need::kWritable};
  if (n < 0) return failure(errno);
  return {{}, static_cast<size_t>(n)};
}

Attempt trySendEnd(ScriptedStream& stream) {
  if (Attempt sent = tryFlush(stream); sent.need != Attempt::Need::kNothing) return sent;
  if (stream.script->endsSent++ == 0) ::shutdown(fdOf(stream), SHUT_WR);
  return {};
}

Attempt trySendRaggedEnd(ScriptedStream& stream) {
  if (Attempt sent = tryFlush(stream); sent.need != Attempt::Need::kNothing) return sent;
  if (stream.script->raggedEndsSent++ == 0) ::shutdown(fdOf(stream), SHUT_WR);
  return {};
}

bool holdsReadBytes(ScriptedStream&) { return false; }
bool holdsUnsentRecords(ScriptedStream& stream) { return !stream.script->unsent.empty(); }
size_t unsentRecordBytes(ScriptedStream& stream) { return stream.script->unsent.size(); }
bool inHandshake(ScriptedStream& stream) { return stream.script->handshakeBytesLeft > 0; }
uint64_t bytesTakenIn(ScriptedStream& stream) { return stream.script->taken; }
bool writesInPieces(ScriptedStream&, size_t) { return false; }
tcp::socket& socketOf(ScriptedStream& stream) { return stream.socket; }
void closeStream(ScriptedStream& stream) {
  if (stream.socket.is_open()) ++stream.script->closes;
  asio::error_code ignored;
  stream.socket.close(ignored);
}

// What the relay's end told, and how often it ran.
struct EndSeen {
  int count = 0;
  Outcome outcome = Outcome::kClosed;
  std::string reason;
  uint64_t up = 0;
  uint64_t down = 0;
  RelayTally tally;
};

struct TestOwner {
  std::shared_ptr<EndSeen> seen;
  std::chrono::steady_clock::duration idleTimeout() const { return {}; }
  // Nothing cuts these relays.
  void onCut(void (*)(void*, Outcome), void*) {}
  void relayEnded(Outcome outcome, const RelayTally& tally, const EndDetails& details) {
    ++seen->count;
    seen->outcome = outcome;
    seen->reason = details.reason;
    seen->up = tally.bytesUp;
    seen->down = tally.bytesDown;
    seen->tally = tally;
  }
};

using Relay = BufferedRelay<ScriptedStream, ScriptedStream, TestOwner>;

// One peer of the relay: the test's end of a socket pair, non-blocking.
struct Peer {
  int fd = -1;
  std::string received;
  bool ended = false;  // its end of stream arrived

  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // Sends what the socket takes of `data`, from `*offset` on.
  void sendSome(const std::string& data, size_t* offset) const {
    while (*offset < data.size()) {
      ssize_t n =
          ::send(fd, data.data() + *offset, data.size() - *offset, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) return;
      *offset += static_cast<size_t>(n);
    }
  }
  void drain() {
    char bytes[65536];
    for (;;) {
      ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
      if (n == 0) ended = true;
      if (n <= 0) return;
      received.append(bytes, static_cast<size_t>(n));
    }
  }
  void endSending() const { ::shutdown(fd, SHUT_WR); }
};

std::string payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (seed + i) % 26);
  return s;
}

std::string without(std::string s, char c) {
  std::erase(s, c);
  return s;
}

// A relay between two scripted streams, each over a socket pair whose other
// end is a Peer, run on a context of the test's thread.
struct Fixture {
  asio::io_context context;
  std::shared_ptr<Script> clientScript = std::make_shared<Script>();
  std::shared_ptr<Script> backendScript = std::make_shared<Script>();
  std::shared_ptr<EndSeen> seen = std::make_shared<EndSeen>();
  Peer client, backend;
  std::weak_ptr<Relay> relay;

  // `sendBuffer` bounds what each relay socket holds, so that writes wait.
  void start(int sendBuffer = 0) {
    int client[2], backend[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, client), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, backend), 0);
    for (int fd : {client[0], backend[0]}) {
      if (sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    this->client.fd = client[1];
    this->backend.fd = backend[1];
    auto made = std::make_shared<Relay>(ScriptedStream(context, client[0], clientScript),
                                        ScriptedStream(context, backend[0], backendScript),
                                        TestOwner{seen});
    relay = made;
    made->start();
  }

  // Runs the relay and `step` (the peers' side) in turns until `done`, for
  // at most five seconds; false when that ran out.
  bool runUntil(
      const std::function<bool()>& done, const std::function<void()>& step = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      step();
      context.restart();
      context.run_for(2ms);
      if (done()) return true;
    }
    return false;
  }

  // What the relay wrote before its end, still in the peers' sockets.
  void drainPeers() {
    client.drain();
    backend.drain();
  }

  // After the end: nothing is left pending and the end ran exactly once.
  void expectEndedOnce(Outcome outcome) {
    context.restart();
    context.run_for(50ms);
    EXPECT_EQ(seen->count, 1);
    EXPECT_EQ(seen->outcome, outcome) << seen->reason;
    EXPECT_TRUE(relay.expired()) << "the relay outlived its end";
    EXPECT_EQ(clientScript->closes, 1);
    EXPECT_EQ(backendScript->closes, 1);
  }
};

// A transfer both ways at once, each side ending once all its bytes are out.
struct Transfer {
  std::string up, down;
  bool endsWhenSent = true;
  size_t upSent = 0, downSent = 0;

  void step(Fixture& f) {
    f.client.sendSome(up, &upSent);
    f.backend.sendSome(down, &downSent);
    if (endsWhenSent && upSent == up.size()) f.client.endSending();
    if (endsWhenSent && downSent == down.size()) f.backend.endSending();
    f.client.drain();
    f.backend.drain();
  }
};

TEST(BufferedRelay, RenegotiationWhileBothDirectionsWaitDeliversEveryByte) {
  Fixture f;
  f.start();
  // Both directions idle, waiting to read: the backend starts a handshake.
  ASSERT_TRUE(f.runUntil([] { return true; }));
  f.backendScript->handshakeBytesLeft = 3;
  Transfer t{payload(300000, 1), std::string(3, kHandshakeByte) + payload(200000, 2)};
  ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { t.step(f); }))
      << "up " << f.backend.received.size() << " down " << f.client.received.size();
  f.drainPeers();
  EXPECT_EQ(f.backend.received, t.up);
  EXPECT_EQ(f.client.received, without(t.down, kHandshakeByte));
  EXPECT_EQ(f.backendScript->handshakeBytesLeft, 0);
  EXPECT_EQ((std::pair{f.seen->up, f.seen->down}), (std::pair{t.up.size(), t.down.size() - 3}));
  f.expectEndedOnce(Outcome::kClosed);
}

TEST(BufferedRelay, KeyUpdateAnswersUnderBackpressureGoOutInOrder) {
  Fixture f;
  f.start(4096);
  // The client reads nothing at first, so the writes towards it wait, while
  // every read of its stream writes an answer that its socket cannot take.
  f.clientScript->answerPerRead = 37;
  Transfer t{payload(100000, 3), payload(400000, 4), false};
  auto sendOnly = [&] {
    f.client.sendSome(t.up, &t.upSent);
    f.backend.sendSome(t.down, &t.downSent);
    f.backend.drain();
  };
  ASSERT_TRUE(f.runUntil([&] { return f.backend.received.size() == t.up.size(); }, sendOnly));
  EXPECT_GT(f.clientScript->unsent.size(), 0u) << "the case needs answers held back";
  // Now the client reads: the answers and the backend's bytes arrive, each in order.
  ASSERT_TRUE(f.runUntil(
      [&] {
        return without(f.client.received, kRecordByte).size() == t.down.size() &&
               f.clientScript->unsent.empty();
      },
      [&] {
        sendOnly();
        f.client.drain();
      }));
  // One more answer while no byte goes towards the client: it goes out alone.
  const uint64_t answeredBefore = f.clientScript->answered;
  size_t one = 0;
  f.client.sendSome("z", &one);
  ASSERT_TRUE(f.runUntil(
      [&] {
        return f.clientScript->answered > answeredBefore && f.clientScript->unsent.empty() &&
               static_cast<uint64_t>(std::count(f.client.received.begin(), f.client.received.end(),
                                                kRecordByte)) == f.clientScript->answered;
      },
      [&] { f.client.drain(); }));
  EXPECT_EQ(without(f.client.received, kRecordByte), t.down);
  t.endsWhenSent = true;
  ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { t.step(f); }));
  f.drainPeers();
  EXPECT_EQ(f.backend.received, t.up + "z");
  f.expectEndedOnce(Outcome::kClosed);
}

TEST(BufferedRelay, HalfCloseEachWayKeepsTheOtherDirection) {
  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "client ends first" : "backend ends first");
    Fixture f;
    f.start();
    Peer& first = clientFirst ? f.client : f.backend;
    Peer& second = clientFirst ? f.backend : f.client;
    Script& towardsSecond = clientFirst ? *f.backendScript : *f.clientScript;
    Script& towardsFirst = clientFirst ? *f.clientScript : *f.backendScript;
    first.endSending();
    ASSERT_TRUE(f.runUntil([&] { return second.ended; }, [&] { second.drain(); }));
    EXPECT_EQ(towardsSecond.endsSent, 1);
    EXPECT_EQ(f.seen->count, 0) << "one end must not end the relay";
    // The other direction goes on, and the end goes out only once.
    const std::string late = payload(150000, 5);
    size_t sent = 0;
    ASSERT_TRUE(f.runUntil([&] { return first.received.size() == late.size(); },
                           [&] {
                             second.sendSome(late, &sent);
                             first.drain();
                           }));
    EXPECT_EQ(first.received, late);
    second.endSending();
    ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { first.drain(); }));
    f.drainPeers();
    EXPECT_TRUE(first.ended);
    EXPECT_EQ(towardsFirst.endsSent, 1);
    EXPECT_EQ(towardsSecond.endsSent, 1);
    f.expectEndedOnce(Outcome::kClosed);
  }
}

TEST(BufferedRelay, BothStreamsInAHandshakeAtOnceEndOnce) {
  struct Case {
    const char* name;
    size_t dataBeforeHandshake;  // each peer's bytes before its handshake bytes
    Outcome outcome;
  };
  // Handshake bytes first: each read carries its stream's handshake on. Behind
  // more than the relay's buffers hold: no read can reach them, and the relay
  // ends, named, rather than wait for ever or vanish without its end.
  const Case cases[] = {
      {"handshake first", 0, Outcome::kClosed},
      {"handshake behind full buffers", 4 * kCopyBufferSize, Outcome::kRelayFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.clientScript->handshakeBytesLeft = 2;
    f.backendScript->handshakeBytesLeft = 2;
    f.start(4096);
    const std::string hs(2, kHandshakeByte);
    Transfer t{payload(c.dataBeforeHandshake, 6) + hs + payload(100000, 7),
               payload(c.dataBeforeHandshake, 8) + hs + payload(100000, 9)};
    ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { t.step(f); }));
    f.drainPeers();
    if (c.outcome == Outcome::kClosed) {
      EXPECT_EQ(f.backend.received, without(t.up, kHandshakeByte));
      EXPECT_EQ(f.client.received, without(t.down, kHandshakeByte));
    } else {
      EXPECT_NE(f.seen->reason.find("stalled"), std::string::npos) << f.seen->reason;
    }
    f.expectEndedOnce(c.outcome);
  }
}

TEST(BufferedRelay, AnErrorInEachStateEndsTheRelayOnceWithItsReason) {
  const auto reset = asio::error_code(ECONNRESET, asio::error::get_system_category());
  const auto timedOut = asio::error_code(ETIMEDOUT, asio::error::get_system_category());
  struct Case {
    const char* name;
    // Brings the relay into the state, then scripts the error.
    std::function<void(Fixture&, Transfer&)> arrange;
    const char* reason;  // the start of the reason; empty for none
    Outcome outcome = Outcome::kRelayFailed;
  };
  // A peer that was sent everything, its end included, and then resets has
  // lost nothing: that is its end.
  auto halfClosedThen = [](asio::error_code error) {
    return [error](Fixture& f, Transfer& t) {
      f.client.endSending();
      ASSERT_TRUE(f.runUntil([&] { return f.backend.ended; }, [&] { f.backend.drain(); }));
      f.backendScript->readError = error;
      t.down = "y";
    };
  };
  const Case cases[] = {
      {"read while both wait",
       [&](Fixture& f, Transfer& t) {
         f.clientScript->readError = reset;
         t.up = "x";
       },
       "client read (up): Connection reset by peer"},
      {"write while bytes flow",
       [&](Fixture& f, Transfer& t) {
         f.backendScript->writeError = reset;
         t.up = payload(50000, 1);
       },
       "backend write (up): Connection reset by peer"},
      {"flush of answers towards a peer that reads nothing",
       [&](Fixture& f, Transfer& t) {
         f.clientScript->answerPerRead = 1 << 20;
         f.clientScript->flushError = reset;
         t.up = payload(1000, 2);
       },
       "client write (down): Connection reset by peer"},
      {"read after a half-close", halfClosedThen(timedOut),
       "backend read (down): Connection timed out"},
      {"reset after a half-close", halfClosedThen(reset), "", Outcome::kClosed},
      {"read while the other direction waits on a handshake",
       [&](Fixture& f, Transfer& t) {
         f.backendScript->handshakeBytesLeft = 1;
         t.up = payload(1000, 3);
         // The client's bytes are read and wait for the backend's handshake.
         ASSERT_TRUE(
             f.runUntil([&] { return f.clientScript->taken == t.up.size(); }, [&] { t.step(f); }));
         EXPECT_TRUE(f.backend.received.empty());
         f.backendScript->readError = reset;
         t.down = "y";
       },
       "backend read (down): Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(4096);
    Transfer t{"", "", false};
    c.arrange(f, t);
    ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { t.step(f); }));
    EXPECT_EQ(f.seen->reason.rfind(c.reason, 0), 0u) << f.seen->reason;
    if (!*c.reason) {
      EXPECT_EQ(f.seen->reason, "");
    }
    f.expectEndedOnce(c.outcome);
  }
}

// What the slot logs for a relay's end is decided by what the relay tells it:
// only a client that left on its own before a byte was read is a balancer's
// check; a backend's fault or end, or bytes read and lost, keep their outcome.
TEST(BufferedRelay, OnlyTheClientsOwnLeavingBeforeAByteIsAProbe) {
  const auto reset = asio::error_code(ECONNRESET, asio::error::get_system_category());
  const auto broken = asio::error_code(EPIPE, asio::error::get_system_category());
  struct Case {
    const char* name;
    std::function<void(Fixture&, Transfer&)> arrange;
    Outcome relayOutcome;  // as the relay ended
    Outcome logged;        // as the slot logs it, for a client that never spoke
    Outcome loggedAfterHandshake;
    const char* reason;  // the start of the relay's reason; empty for none
  };
  // One side ends first; the other ends once the first end has reached it.
  auto endsFirst = [](bool client) {
    return [client](Fixture& f, Transfer&) {
      Peer& first = client ? f.client : f.backend;
      Peer& second = client ? f.backend : f.client;
      first.endSending();
      ASSERT_TRUE(f.runUntil([&] { return second.ended; }, [&] { second.drain(); }));
      second.endSending();
    };
  };
  const Case cases[] = {
      // The peer's end of stream wakes the read, which the script fails.
      {"client resets before a byte",
       [&](Fixture& f, Transfer&) {
         f.clientScript->readError = reset;
         f.client.endSending();
       },
       Outcome::kRelayFailed, Outcome::kProbe, Outcome::kClosed,
       "client read (up): Connection reset"},
      {"client ends before a byte", endsFirst(true), Outcome::kClosed, Outcome::kProbe,
       Outcome::kClosed, ""},
      {"backend resets at accept",
       [&](Fixture& f, Transfer&) {
         f.backendScript->readError = reset;
         f.backend.endSending();
       },
       Outcome::kRelayFailed, Outcome::kRelayFailed, Outcome::kRelayFailed,
       "backend read (down): Connection reset"},
      {"backend ends before a byte", endsFirst(false), Outcome::kClosed, Outcome::kClosed,
       Outcome::kClosed, ""},
      {"request read, backend write fails",
       [&](Fixture& f, Transfer& t) {
         f.backendScript->writeError = broken;
         t.up = "GET / HTTP/1.0\r\n\r\n";
       },
       Outcome::kRelayFailed, Outcome::kRelayFailed, Outcome::kRelayFailed,
       "backend write (up): Broken pipe; unsent: 0 down, 18 up"},
      {"request read, then the client resets",
       [&](Fixture& f, Transfer& t) {
         t.up = "x";
         ASSERT_TRUE(f.runUntil([&] { return f.backend.received == "x"; }, [&] { t.step(f); }));
         f.clientScript->readError = reset;
         t.up = "xy";
       },
       Outcome::kRelayFailed, Outcome::kRelayFailed, Outcome::kRelayFailed,
       "client read (up): Connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.start(4096);
    Transfer t{"", "", false};
    c.arrange(f, t);
    ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { t.step(f); }));
    EXPECT_EQ(f.seen->reason.rfind(c.reason, 0), 0u) << f.seen->reason;
    if (!*c.reason) {
      EXPECT_EQ(f.seen->reason, "");
    }
    EXPECT_EQ(outcomeAfterRelay(f.seen->outcome, f.seen->tally, false), c.logged);
    EXPECT_EQ(outcomeAfterRelay(f.seen->outcome, f.seen->tally, true), c.loggedAfterHandshake);
    f.expectEndedOnce(c.relayOutcome);
  }
}

// An end that came without close_notify ends its direction as cleanly as one
// that came with it, but goes on without one, so a TLS peer sees a truncation.
// A TLS peer's alert in answer to a truncation is its end; after a close_notify
// it is a failure.
TEST(BufferedRelay, AnEndWithoutCloseNotifyGoesOnWithoutOne) {
  const auto alert =
      asio::error_code(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_DECODE_ERROR)),
                       asio::error::get_ssl_category());
  for (bool clientFirst : {true, false}) {
    for (bool ragged : {true, false}) {
      for (bool answersWithAlert : {false, true}) {
        SCOPED_TRACE(std::string(clientFirst ? "client" : "backend") +
                     (ragged ? " ends ragged" : " ends with close_notify") +
                     (answersWithAlert ? ", the other answers with an alert" : ""));
        Fixture f;
        Script& source = clientFirst ? *f.clientScript : *f.backendScript;
        Script& destination = clientFirst ? *f.backendScript : *f.clientScript;
        source.endsRagged = ragged;
        f.start();
        Peer& first = clientFirst ? f.client : f.backend;
        Peer& second = clientFirst ? f.backend : f.client;
        const std::string last = payload(1000, 11);
        size_t sent = 0;
        first.sendSome(last, &sent);
        ASSERT_EQ(sent, last.size());
        first.endSending();
        ASSERT_TRUE(f.runUntil([&] { return second.ended; }, [&] { second.drain(); }));
        EXPECT_EQ(second.received, last);
        EXPECT_EQ(destination.raggedEndsSent, ragged ? 1 : 0);
        EXPECT_EQ(destination.endsSent, ragged ? 0 : 1);
        EXPECT_EQ(f.seen->count, 0) << "one end must not end the relay";
        // The peer's end of stream wakes the read, which the script may fail.
        if (answersWithAlert) destination.readError = alert;
        second.endSending();
        ASSERT_TRUE(f.runUntil([&] { return f.seen->count > 0; }, [&] { first.drain(); }));
        const bool fails = answersWithAlert && !ragged;
        EXPECT_EQ(f.seen->reason.empty(), !fails) << f.seen->reason;
        f.expectEndedOnce(fails ? Outcome::kRelayFailed : Outcome::kClosed);
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
