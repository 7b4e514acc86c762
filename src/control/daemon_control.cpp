#include "control/daemon_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "common/secret.h"
#include "control/control_protocol.h"
#include "control/sd_notify.h"
#include "control/unix_socket.h"
#include "observe/metrics_registry.h"
#include "observe/metrics_server.h"
#include "tls/cert_days.h"
#include "tunnel/client_source.h"
#include "tunnel/live_connections.h"
#include "tunnel/nothrow.h"
#include "tunnel/unix_listener.h"

namespace kelvane {
namespace {

using asio::local::stream_protocol;
using Socket = std::shared_ptr<stream_protocol::socket>;

// A client has this long to send its request, and the daemon before this one
// to answer a takeover; a daemon taking over has kCommitTime to open the rest.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr int kTakeoverAnswerMs = 5000;
constexpr auto kCommitTime = std::chrono::seconds(120);
// Replies to a waiting kelvanectl are a few bytes; a peer that reads none gets this long.
constexpr int kShortWriteMs = 1000;
// Waiters on a reload, and requesters of a drain or stop held until the exit.
constexpr size_t kMaxHeld = 16;
// How often a drain looks whether the last connection has ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(50);
constexpr auto kDrainSettle = std::chrono::milliseconds(200);
// How long connections that a drain's end or a stop cuts have to write their lines.
constexpr auto kCutTime = std::chrono::seconds(1);
// What a too-long request may still send after the answer, read and dropped so
// that the client sees the answer rather than a reset.
constexpr size_t kMaxDiscard = 2 << 20;

struct Listening {
  std::string address;
  std::weak_ptr<ClientSource> source;
};

// What the daemon knows of its control socket and its tunnels. The counts and
// lists under `mutex` are written from every loop; the rest only from the first.
struct Control {
  std::mutex mutex;
  bool active = false;
  const Config* config = nullptr;
  EventLoops* loops = nullptr;
  size_t expected = 0;
  size_t listening = 0;
  size_t failed = 0;
  bool settled = false;
  std::vector<Listening> sources;
  std::map<std::string, UniqueFd> taken;
  std::map<std::string, std::string> tickets;  // session ticket keys of taken listeners

  UniqueFd controlFd;     // the listening control socket, until accepting starts
  UniqueFd takeoverConn;  // to the daemon before this one, until it hands over
  pid_t previousPid = 0;
  std::unique_ptr<stream_protocol::acceptor> acceptor;
  std::unique_ptr<asio::signal_set> hangup;
  bool takeoverUnderWay = false;
  bool draining = false;
  std::vector<Socket> watchers;  // kelvanectl reload waiting for a takeover's outcome
  std::vector<Socket> held;      // drain and stop requesters, answered by the exit
};

Control& control() {
  static Control* c = new Control;  // never destroyed: the process ends by _exit
  return *c;
}

std::vector<std::shared_ptr<ClientSource>> liveSources() {
  Control& c = control();
  std::lock_guard lock(c.mutex);
  std::vector<std::shared_ptr<ClientSource>> live;
  for (const Listening& l : c.sources) {
    if (auto s = l.source.lock()) live.push_back(std::move(s));
  }
  return live;
}

std::vector<std::pair<std::string, std::shared_ptr<ClientSource>>> liveListeners() {
  Control& c = control();
  std::lock_guard lock(c.mutex);
  std::vector<std::pair<std::string, std::shared_ptr<ClientSource>>> live;
  for (const Listening& l : c.sources) {
    if (auto s = l.source.lock()) live.emplace_back(l.address, std::move(s));
  }
  return live;
}

int openConnections() {
  int open = 0;
  for (const auto& s : liveSources()) open += s->openConnections();
  return open;
}

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

// Whether the peer of a connected socket has gone.
bool hungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::string pidText() { return std::to_string(::getpid()); }

[[noreturn]] void abortStart(const std::string& format, const std::string& what,
                             const Error& error) {
  CheckError(error, true, 4, optMono, format, what);
  ::_exit(4);
}

asio::awaitable<void> answer(Socket sock, std::string text) {
  co_await asio::async_write(*sock, asio::buffer(text), nothrow);
}

void tellWatchers(const std::string& line) {
  Control& c = control();
  for (const Socket& w : c.watchers) {
    (void)sendText(w->native_handle(), line + "\n", kShortWriteMs);
    asio::error_code ignored;
    w->close(ignored);
  }
  c.watchers.clear();
}

// "accepted=N" and the ends by outcome that happened, then the bytes each
// way; empty without counts.
std::string countsText(const std::string& tunnel) {
  const MetricsRegistry* counts = metricsRegistry();
  if (!counts) return "";
  for (const TunnelTotals& totals : counts->totals()) {
    if (totals.name != tunnel) continue;
    std::string text = "accepted=" + std::to_string(totals.accepted);
    for (size_t i = 0; i < kOutcomeCount; ++i) {
      if (totals.ended[i] == 0) continue;
      text += " ";
      text += outcomeName(static_cast<Outcome>(i));
      text += "=" + std::to_string(totals.ended[i]);
    }
    return text + " up=" + std::to_string(totals.bytesUp) +
           " down=" + std::to_string(totals.bytesDown);
  }
  return "";
}

std::string statusText() {
  std::string text = "pid " + pidText() + "\n";
  const std::time_t now = std::time(nullptr);
  for (const auto& [address, source] : liveListeners()) {
    std::string days;
    const auto& certs = source->tunnel().Listen.Certs;
    if (certs) {
      for (const CertKeyPair& pair : *certs) {
        auto left = daysLeft(pair.CertPem, now);
        if (!days.empty()) days += ",";
        days += left ? std::to_string(*left) : "?";
      }
    }
    text += "tunnel\t" + source->tunnel().Name() + "\t" + address + "\t" +
            std::to_string(source->openConnections()) + "\t" + (days.empty() ? "-" : days) + "\t" +
            countsText(source->tunnel().Name()) + "\n";
  }
  return text + "ok\n";
}

// With `closeListeners` the listening sockets stop listening too, so that new
// clients are refused at once rather than left waiting in the queue; after a
// takeover they stay open, as the new daemon accepts on the same sockets.
void stopAccepting(bool closeListeners) {
  Control& c = control();
  for (const auto& s : liveSources()) {
    s->stopAccepting();
    // shutdown, not close: another loop may still call accept4 on the number.
    if (closeListeners) ::shutdown(s->descriptor(), SHUT_RD);
  }
  if (c.acceptor && c.acceptor->is_open()) {
    asio::error_code ignored;
    c.acceptor->close(ignored);
  }
}

// Cuts every open connection with `outcome`, each ending with its line, and
// waits for them to end, for kCutTime at most.
asio::awaitable<void> cutConnections(Outcome outcome) {
  auto timer = std::make_shared<asio::steady_timer>(control().loops->first());
  timer->expires_after(kCutTime);
  // Run on this loop, so not before the wait below has begun.
  cutEveryConnection(*control().loops, outcome, [timer] { timer->cancel(); });
  co_await timer->async_wait(nothrow);
}

// `ownSockets`: the service ends here, so the Unix socket files go too; after
// a takeover they are the new daemon's.
asio::awaitable<void> waitForConnections(std::chrono::steady_clock::time_point deadline,
                                         bool ownSockets) {
  asio::steady_timer timer(control().loops->first());
  // A client accepted just before the accepting stopped is on its way to its
  // loop and not counted yet: give it the time to arrive.
  timer.expires_after(kDrainSettle);
  co_await timer.async_wait(nothrow);
  while (openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kDrainPoll);
    co_await timer.async_wait(nothrow);
  }
  const int left = openConnections();
  if (left > 0) OutputError(false, -1, optMono, "Drain time over: %d connections cut.", left);
  if (left > 0) co_await cutConnections(Outcome::kDrainTimeout);
  if (ownSockets) removeUnixSockets();
  writeOut("\n");
  ::_exit(0);
}

void beginDrain(int seconds, bool closeListeners) {
  Control& c = control();
  if (c.draining) return;
  c.draining = true;
  // After a takeover the service goes on under the new daemon: only a drain
  // asked for ends it.
  if (closeListeners) sdNotify("STOPPING=1");
  stopAccepting(closeListeners);
  OutputError(false, 0, optMono, "Draining %d open connections for at most %d seconds.",
              openConnections(), seconds);
  asio::co_spawn(
      c.loops->first(),
      waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(seconds),
                         closeListeners),
      asio::detached);
}

int drainSeconds() { return control().config->DrainTimeout.value_or(kDefaultDrainTimeout); }

// Arms a timer that answers and closes `sock` once `after` has passed.
std::unique_ptr<asio::steady_timer> watchdog(const Socket& sock, std::chrono::seconds after,
                                             std::string farewell) {
  auto timer = std::make_unique<asio::steady_timer>(control().loops->first());
  timer->expires_after(after);
  timer->async_wait([sock, farewell = std::move(farewell)](const asio::error_code& ec) {
    if (ec) return;
    if (!farewell.empty()) (void)sendText(sock->native_handle(), farewell, kShortWriteMs);
    asio::error_code ignored;
    sock->close(ignored);
  });
  return timer;
}

// The old daemon's side: hands every listener and the control socket to the
// daemon at the other end, then waits for it to commit (it listens on all
// its tunnels) or to give up, which leaves this daemon as it was.
asio::awaitable<void> handOver(Socket sock, PeerIds peer) {
  Control& c = control();
  if (c.takeoverUnderWay) co_return co_await answer(sock, std::string(kErrorReloadUnderWay) + "\n");
  if (c.draining) co_return co_await answer(sock, std::string(kErrorDraining) + "\n");
  c.takeoverUnderWay = true;
  sdNotify("RELOADING=1");
  const int fd = sock->native_handle();
  Status sent = sendText(fd, "pid " + pidText() + "\n", kShortWriteMs);
  for (const auto& [address, source] : liveListeners()) {
    if (!sent || !source->accepting()) continue;
    sent = sendText(fd, "listener " + address + "\n", kShortWriteMs, source->descriptor());
    if (!sent || !source->serverTls()) continue;
    if (auto keys = source->serverTls()->ticketKeys()) {
      std::string line = "tickets " + address + " " + toHex(*keys) + "\n";
      sent = sendText(fd, line, kShortWriteMs);
      wipeString(line);
      wipeString(*keys);
    }
  }
  if (sent) sent = sendText(fd, "control\n", kShortWriteMs, c.acceptor->native_handle());
  if (sent) sent = sendText(fd, "end\n", kShortWriteMs);

  std::string reason;
  if (sent) {
    // Shared with the timer's handler, which may run after this frame has ended.
    auto timedOut = std::make_shared<bool>(false);
    auto timer = std::make_unique<asio::steady_timer>(c.loops->first());
    timer->expires_after(kCommitTime);
    timer->async_wait([sock, timedOut](const asio::error_code& ec) {
      if (ec) return;
      *timedOut = true;
      asio::error_code ignored;
      sock->close(ignored);
    });
    std::string line;
    auto [ec, n] = co_await asio::async_read_until(
        *sock, asio::dynamic_buffer(line, kMaxControlLine), '\n', nothrow);
    timer->cancel();
    const std::string request = ec ? "" : line.substr(0, n - 1);
    if (request == "commit") {
      // Named by the main process itself, so that a manager that hears only
      // from its main process follows the service to the new daemon.
      sdNotify("MAINPID=" + std::to_string(peer.pid));
      stopAccepting(false);
      (void)sendText(fd, "done\n", kShortWriteMs);
      tellWatchers("taken-over " + std::to_string(peer.pid));
      OutputError(false, 0, optMono, "Daemon %d took the listeners over.",
                  static_cast<int64_t>(peer.pid));
      beginDrain(drainSeconds(), false);
      co_return;
    }
    if (request.starts_with("abort ")) {
      reason = request.substr(6);
    } else if (!request.empty()) {
      reason = "the new daemon sent something else than a commit";
    } else if (*timedOut) {
      reason = "the new daemon did not take over within " + std::to_string(kCommitTime.count()) +
               " seconds";
    } else {
      reason = "the new daemon ended before taking over";
    }
  } else {
    reason = "cannot pass the listeners: " + sent.error().text();
  }
  tellWatchers("failed " + reason);
  OutputError(false, -1, optMono, "Takeover by daemon %d failed: %s.",
              static_cast<int64_t>(peer.pid), reason);
  c.takeoverUnderWay = false;
  sdNotify("READY=1");
}

// Answers `text` before the request has been read whole, then reads and drops
// what the client still sends for a moment: closed at once, the socket would
// fail the client's write and the client would never see the answer.
asio::awaitable<void> refuseUnread(Socket sock, const std::string& text) {
  (void)sendText(sock->native_handle(), text, kShortWriteMs);
  asio::error_code ignored;
  sock->shutdown(stream_protocol::socket::shutdown_send, ignored);
  auto timer = watchdog(sock, std::chrono::seconds(1), "");
  std::vector<char> scratch(16384);
  for (size_t dropped = 0; dropped < kMaxDiscard;) {
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(scratch), nothrow);
    if (ec) break;
    dropped += n;
  }
  sock->close(ignored);
}

asio::awaitable<void> serve(Socket sock) {
  Control& c = control();
  auto peer = peerOf(sock->native_handle());
  if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
    co_return co_await refuseUnread(sock, std::string(kErrorNotAllowed) + "\n");
  }
  auto timer = watchdog(sock, kRequestTime, std::string(kErrorTimedOut) + "\n");
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(
      *sock, asio::dynamic_buffer(buffer, kMaxControlLine), '\n', nothrow);
  timer->cancel();
  if (ec == asio::error::not_found) {
    co_return co_await refuseUnread(sock, std::string(kErrorTooLong) + "\n");
  }
  if (ec) co_return;
  const std::string request = buffer.substr(0, n - 1);
  auto parsed = parseRequest(request);
  if (!parsed) co_return co_await answer(sock, "error: " + parsed.error().text() + "\n");
  switch (parsed->verb) {
    case Request::Verb::kStatus:
      co_return co_await answer(sock, statusText());
    case Request::Verb::kStop:
      (void)sendText(sock->native_handle(), "ok " + pidText() + "\n", kShortWriteMs);
      sdNotify("STOPPING=1");
      stopAccepting(false);
      co_await cutConnections(Outcome::kStopped);
      removeUnixSockets();
      writeOut("\n");
      ::_exit(0);
    case Request::Verb::kDrain: {
      // The listeners are shared with the daemon taking over: closing them now
      // would take them from it too.
      if (c.takeoverUnderWay)
        co_return co_await answer(sock, std::string(kErrorReloadUnderWay) + "\n");
      const std::string text = "ok draining " + std::to_string(openConnections()) + "\n";
      co_await answer(sock, text);
      if (c.held.size() < kMaxHeld) c.held.push_back(sock);
      beginDrain(parsed->seconds.value_or(drainSeconds()), true);
      co_return;
    }
    case Request::Verb::kWatch:
      // One reload at a time: a waiting kelvanectl holds the others off.
      std::erase_if(c.watchers, [](const Socket& w) { return hungUp(w->native_handle()); });
      if (c.takeoverUnderWay || !c.watchers.empty()) {
        co_return co_await answer(sock, std::string(kErrorReloadUnderWay) + "\n");
      }
      if (c.draining) co_return co_await answer(sock, std::string(kErrorDraining) + "\n");
      co_await answer(sock, "watching " + pidText() + "\n");
      c.watchers.push_back(sock);
      co_return;
    case Request::Verb::kTakeover:
      co_return co_await handOver(sock, *peer);
  }
}

asio::awaitable<void> acceptRequests() {
  Control& c = control();
  asio::steady_timer backoff(c.loops->first());
  for (;;) {
    auto sock = std::make_shared<stream_protocol::socket>(c.loops->first());
    auto [ec] = co_await c.acceptor->async_accept(*sock, nothrow);
    if (!c.acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(c.loops->first(), serve(std::move(sock)), asio::detached);
  }
}

void startAccepting() {
  Control& c = control();
  if (!c.controlFd) return;
  c.acceptor = std::make_unique<stream_protocol::acceptor>(c.loops->first());
  asio::error_code ec;
  c.acceptor->assign(stream_protocol(), c.controlFd.get(), ec);
  if (ec) {
    CheckError(Error("control socket: " + ec.message(), ec.value()), false, -1, optMono,
               "Failed to serve the control socket %s.", *c.config->Control);
    return;
  }
  (void)c.controlFd.release();
  asio::co_spawn(c.loops->first(), acceptRequests(), asio::detached);
}

// On the first loop, once every tunnel listens or has failed.
void settle() {
  Control& c = control();
  size_t failed = 0, expected = 0;
  {
    std::lock_guard lock(c.mutex);
    failed = c.failed;
    expected = c.expected;
    c.taken.clear();  // listeners of tunnels this configuration no longer has
    for (auto& [address, keys] : c.tickets) wipeString(keys);
    c.tickets.clear();
  }
  if (c.takeoverConn) {
    const int fd = c.takeoverConn.get();
    if (failed > 0) {
      const std::string reason = std::to_string(failed) + " of " + std::to_string(expected) +
                                 " tunnels of the new daemon did not start";
      (void)sendText(fd, "abort " + reason + "\n", kShortWriteMs);
      OutputError(true, 4, optMono, "Failed to take over: %s.", reason);
    }
    Status committed = sendText(fd, "commit\n", kShortWriteMs);
    auto done =
        committed ? readLine(fd, kTakeoverAnswerMs) : Result<ReceivedLine>(fail(committed.error()));
    if (!done || done->text != "done") {
      OutputError(false, -1, optMono, "Daemon %d did not confirm the takeover.",
                  static_cast<int64_t>(c.previousPid));
    } else {
      OutputError(false, 0, optMono, "Took the listeners over from daemon %d.",
                  static_cast<int64_t>(c.previousPid));
    }
    c.takeoverConn = UniqueFd();
  }
  startAccepting();
  sdNotify("MAINPID=" + pidText() + "\nREADY=1");
}

void noteSettledIfDone(std::unique_lock<std::mutex>& lock) {
  Control& c = control();
  if (c.settled || c.listening + c.failed < c.expected) return;
  c.settled = true;
  lock.unlock();
  asio::post(c.loops->first(), settle);
}

// The new daemon's side: asks the daemon on the socket for its listeners.
void takeOver(UniqueFd conn, const std::string& path) {
  Control& c = control();
  const std::string failed = "Failed to take over from the daemon on %s.";
  if (Status sent = sendText(conn.get(), "takeover\n", kTakeoverAnswerMs); !sent) {
    abortStart(failed, path, sent.error());
  }
  for (;;) {
    auto line = readLine(conn.get(), kTakeoverAnswerMs);
    if (!line) {
      const Error& e = line.error();
      abortStart(failed, path,
                 e.errnum() == ETIMEDOUT
                     ? Error("no answer within " + std::to_string(kTakeoverAnswerMs / 1000) +
                             " seconds; it keeps serving")
                     : e);
    }
    const std::string& text = line->text;
    if (text.starts_with("error: ")) abortStart(failed, path, Error(text.substr(7)));
    if (text == "end") break;
    if (text.starts_with("pid ")) {
      c.previousPid = static_cast<pid_t>(std::atoi(text.c_str() + 4));
    } else if (text.starts_with("listener ") && line->fds.size() == 1) {
      c.taken[text.substr(9)] = std::move(line->fds.front());
    } else if (text.starts_with("tickets ")) {
      const size_t space = text.rfind(' ');
      auto keys = fromHex(std::string_view(text).substr(space + 1));
      if (keys) c.tickets[text.substr(8, space - 8)] = std::move(*keys);
      wipeString(line->text);
    } else if (text == "control" && line->fds.size() == 1) {
      c.controlFd = std::move(line->fds.front());
    } else {
      abortStart(failed, path, Error("unexpected answer: " + text));
    }
  }
  if (!c.controlFd) abortStart(failed, path, Error("no control socket was passed"));
  c.takeoverConn = std::move(conn);
  OutputError(false, 0, optMono, "Taking %d listeners over from daemon %d.",
              static_cast<int64_t>(c.taken.size()), static_cast<int64_t>(c.previousPid));
}

void openControlSocket(const std::string& path) {
  Control& c = control();
  const std::string failed = "Failed to open the control socket %s.";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) abortStart(failed, path, Error("it exists and is not a socket"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      abortStart(failed, path, Error("it belongs to user id " + std::to_string(st.st_uid)));
    }
  }
  auto conn = connectControl(path, kTakeoverAnswerMs);
  if (conn) return takeOver(std::move(*conn), path);
  const int errnum = conn.error().errnum();
  if (errnum != ENOENT && errnum != ECONNREFUSED) abortStart(failed, path, conn.error());
  auto bound = bindControlSocket(path);
  if (!bound) abortStart(failed, path, bound.error());
  c.controlFd = std::move(*bound);
}

// The daemon cannot read keys once it runs as its user, so a reload is
// kelvanectl's work; SIGHUP, which would end the process, only says so.
void watchHangup(asio::io_context& loop) {
  Control& c = control();
  try {
    c.hangup = std::make_unique<asio::signal_set>(loop);
  } catch (const std::exception&) {
    return;
  }
  asio::error_code ec;
  c.hangup->add(SIGHUP, ec);
  if (ec) return;
  struct Rearm {
    void operator()(const asio::error_code& error, int) const {
      if (error) return;
      OutputError(false, -1, optMono,
                  "SIGHUP ignored: a reload is done with kelvanectl reload, which reads the keys.");
      control().hangup->async_wait(Rearm{});
    }
  };
  c.hangup->async_wait(Rearm{});
}

}  // namespace

void startControl(const Config& config, EventLoops& loops) {
  Control& c = control();
  c.config = &config;
  c.loops = &loops;
  c.expected = config.Tunnels ? config.Tunnels->size() : 0;
  if (!config.Control.has_value() && !std::getenv("NOTIFY_SOCKET")) return;
  if (config.Control.has_value()) {
    // Drains and the status request read how many connections are open.
    ClientSource::countEveryConnection();
    openControlSocket(*config.Control);
    watchHangup(loops.first());
  }
  std::unique_lock lock(c.mutex);
  c.active = true;
  noteSettledIfDone(lock);
}

Status adoptTakenListener(const std::string& address, asio::ip::tcp::acceptor& acceptor) {
  Control& c = control();
  UniqueFd fd;
  {
    std::lock_guard lock(c.mutex);
    auto it = c.taken.find(address);
    if (it == c.taken.end()) return fail("no listener taken over for " + address);
    fd = std::move(it->second);
    c.taken.erase(it);
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(Error::fromErrno("getsockname"));
  }
  asio::error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd.get(),
                  ec);
  if (ec) return fail("listen tcp " + address + ": " + ec.message(), ec.value());
  (void)fd.release();
  return {};
}

void noteTunnelListening(const std::shared_ptr<ClientSource>& source, const std::string& address) {
  Control& c = control();
  std::unique_lock lock(c.mutex);
  // Before the first client: its sessions from the daemon before resume here.
  if (auto it = c.tickets.find(address); it != c.tickets.end()) {
    if (source->serverTls()) (void)source->serverTls()->useTicketKeys(it->second);
    wipeString(it->second);
    c.tickets.erase(it);
  }
  c.sources.push_back({address, source});
  ++c.listening;
  if (c.active) noteSettledIfDone(lock);
}

void noteTunnelFailed() {
  Control& c = control();
  std::unique_lock lock(c.mutex);
  ++c.failed;
  if (c.active) noteSettledIfDone(lock);
}

}  // namespace kelvane
