#include "control/request_server.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "control/async_lines.h"
#include "control/control_protocol.h"
#include "control/daemon_control.h"
#include "control/drain.h"
#include "control/takeover.h"
#include "control/unix_socket.h"
#include "net/nothrow.h"
#include "observe/metrics_server.h"
#include "tls/cert_days.h"
#include "tunnel/client_source.h"

namespace kelvane {
namespace {

using namespace asio::experimental::awaitable_operators;
using SocketPtr = std::shared_ptr<ControlSocket>;

// A client has this long to send its request; an answer is a few lines, and
// a client that takes none of it within kAnswerTime is dropped.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr auto kAnswerTime = std::chrono::seconds(5);
// What a refused client may still send after the answer, read and dropped
// for a moment so that it sees the answer rather than a reset.
constexpr size_t kMaxDiscard = 2 << 20;
constexpr auto kDiscardTime = std::chrono::seconds(1);

std::string pidText() { return std::to_string(::getpid()); }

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

std::string statusText(DaemonControl& control) {
  std::string text = "pid " + pidText() + "\n";
  const std::time_t now = std::time(nullptr);
  for (const auto& [address, source] : control.listeners()) {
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

asio::awaitable<void> answer(ControlSocket& socket, const std::string& text) {
  (void)co_await sendLine(socket, text, after(kAnswerTime));
}

// Answers `text` before the request has been read whole, then reads and drops
// what the client still sends for a moment: closed at once, the socket would
// fail the client's write and the client would never see the answer.
asio::awaitable<void> refuseUnread(ControlSocket& socket, std::string_view text) {
  (void)co_await sendLine(socket, std::string(text) + "\n", after(kAnswerTime));
  asio::error_code ignored;
  socket.shutdown(ControlSocket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kDiscardTime);
  std::vector<char> scratch(16384);
  for (size_t dropped = 0; dropped < kMaxDiscard;) {
    auto done = co_await (socket.async_read_some(asio::buffer(scratch), nothrow) ||
                          timer.async_wait(nothrow));
    if (done.index() != 0) break;
    auto [ec, n] = std::get<0>(done);
    if (ec) break;
    dropped += n;
  }
}

asio::awaitable<void> serve(DaemonControl& control, SocketPtr socket) {
  ControlSocket& s = *socket;
  auto peer = peerOf(s.native_handle());
  if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
    co_return co_await refuseUnread(s, kErrorNotAllowed);
  }
  std::string buffer;
  auto line = co_await receiveLine(s, buffer, after(kRequestTime));
  if (!line) {
    const int errnum = line.error().errnum();
    if (errnum == EMSGSIZE) co_return co_await refuseUnread(s, kErrorTooLong);
    if (errnum == ETIMEDOUT) co_await answer(s, std::string(kErrorTimedOut) + "\n");
    co_return;
  }
  auto parsed = parseRequest(*line);
  if (!parsed) co_return co_await answer(s, "error: " + parsed.error().text() + "\n");
  switch (parsed->verb) {
    case Request::Verb::kStatus:
      co_return co_await answer(s, statusText(control));
    case Request::Verb::kStop:
      OutputError(false, 0, optMono, "Stopping, as process %d of user id %d asked.",
                  static_cast<int64_t>(peer->pid), static_cast<int64_t>(peer->uid));
      co_await answer(s, "ok " + pidText() + "\n");
      control.hold(socket);
      // The listeners may be shared with a daemon taking over: they stay open.
      control.stopServing(false);
      co_await cutOpenConnections(control, Outcome::kStopped);
      control.endService();
    case Request::Verb::kDrain: {
      // The listeners are shared with the daemon taking over: closing them now
      // would take them from it too.
      if (control.takeoverUnderWay) {
        co_return co_await answer(s, std::string(kErrorReloadUnderWay) + "\n");
      }
      co_await answer(s, "ok draining " + std::to_string(control.openConnections()) + "\n");
      control.hold(socket);
      beginDrain(control, parsed->seconds.value_or(drainSeconds(control.config())),
                 DrainCause::kRequest);
      co_return;
    }
    case Request::Verb::kTakeover: {
      std::string_view refusal;
      if (!mayTakeOver(peer->uid)) {
        refusal = kErrorRootOnly;
      } else if (optForeground) {
        refusal = kErrorForeground;
      } else if (control.takeoverUnderWay) {
        refusal = kErrorReloadUnderWay;
      } else if (control.draining) {
        refusal = kErrorDraining;
      }
      if (!refusal.empty()) co_return co_await answer(s, std::string(refusal) + "\n");
      const auto wait = std::chrono::seconds(parsed->seconds.value_or(kDefaultTakeoverWait));
      co_return co_await handOver(control, socket, *peer, wait);
    }
  }
}

}  // namespace

asio::awaitable<void> serveRequests(DaemonControl& control,
                                    asio::local::stream_protocol::acceptor& acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto socket = std::make_shared<ControlSocket>(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(*socket, nothrow);
    if (!acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: try again shortly rather than spin.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(control, std::move(socket)), asio::detached);
  }
}

}  // namespace kelvane
