#include "observe/metrics_server.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "net/nothrow.h"
#include "observe/certificate_expiry.h"
#include "observe/http_request.h"
#include "observe/metrics_page.h"
#include "observe/process_stats.h"
#include "observe/scrape_clients.h"

namespace kelvane {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A scraper sends its request at once; a client that has not within this
// time is closed, however slowly it keeps sending.
constexpr std::chrono::seconds kRequestTime{5};
// The answer, the page included, must be taken within this time.
constexpr std::chrono::seconds kAnswerTime{10};
// After answering, what the client still sends is read and dropped for a
// moment: closing with unread bytes would reset the connection, and the
// client could lose the answer.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kLingerBytes = 64 * 1024;
// Clients served at once: room for many holding ones beside the scrapes,
// since a newcomer beyond it takes the place of the one that matters least.
constexpr size_t kScrapePlaces = 128;
// After a failed accept (no descriptor left), wait before the next.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

std::unique_ptr<MetricsRegistry> registry;

// What every scrape reads: the counts, and the certificates read at start.
struct ScrapeSource {
  const MetricsRegistry* counts = nullptr;
  std::vector<CertificateExpiry> certificates;
  // Touched on the serving loop only.
  ScrapeClients clients{kScrapePlaces};
};

std::string answerFor(RequestVerdict verdict, std::string& body, const ScrapeSource& source) {
  std::string head = "HTTP/1.1 ";
  head += statusText(verdict);
  if (verdict == RequestVerdict::kServe) {
    body = renderMetricsPage(source.counts->totals(), source.certificates, readProcessStats());
    head += "\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8";
  } else {
    body = std::string(statusText(verdict)) + "\n";
    head += "\r\nContent-Type: text/plain; charset=utf-8";
    if (verdict == RequestVerdict::kMethodNotAllowed) head += "\r\nAllow: GET";
  }
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return head;
}

// Reads until the request's head can be judged, within the deadline; none
// when the client ended, failed or took too long.
asio::awaitable<std::optional<RequestVerdict>> readRequest(tcp::socket& socket,
                                                           asio::steady_timer& deadline) {
  std::string head;
  std::array<char, 2048> chunk;
  for (;;) {
    auto done = co_await (socket.async_read_some(asio::buffer(chunk), nothrow) ||
                          deadline.async_wait(nothrow));
    if (done.index() != 0) co_return std::nullopt;
    auto [ec, n] = std::get<0>(done);
    if (ec) co_return std::nullopt;
    // Bytes past the limit are not kept: the verdict is known by then.
    head.append(chunk.data(), std::min(n, kMaxRequestHead - head.size()));
    const RequestVerdict verdict = judgeRequest(head);
    if (verdict != RequestVerdict::kIncomplete) co_return verdict;
  }
}

asio::awaitable<void> linger(tcp::socket& socket, asio::steady_timer& deadline) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  deadline.expires_after(kLingerTime);
  std::array<char, 2048> chunk;
  for (size_t dropped = 0; dropped < kLingerBytes;) {
    auto done = co_await (socket.async_read_some(asio::buffer(chunk), nothrow) ||
                          deadline.async_wait(nothrow));
    if (done.index() != 0) co_return;
    auto [ec, n] = std::get<0>(done);
    if (ec) co_return;
    dropped += n;
  }
}

// `client` is on the heap so that its place can close it from the first moment.
asio::awaitable<void> answerScrape(std::unique_ptr<tcp::socket> client,
                                   std::shared_ptr<ScrapeSource> source,
                                   ScrapeClients::Place admitted) {
  // A local, so that it is dropped before the socket it closes and the list it is in.
  ScrapeClients::Place place = std::move(admitted);
  tcp::socket& socket = *client;
  asio::steady_timer deadline(socket.get_executor());
  deadline.expires_after(kRequestTime);
  const std::optional<RequestVerdict> verdict = co_await readRequest(socket, deadline);
  if (verdict) {
    place.enter(ScrapeClients::Phase::kAnswering);
    std::string body;
    const std::string head = answerFor(*verdict, body, *source);
    deadline.expires_after(kAnswerTime);
    const std::array<asio::const_buffer, 2> answer = {asio::buffer(head), asio::buffer(body)};
    auto written =
        co_await (asio::async_write(socket, answer, nothrow) || deadline.async_wait(nothrow));
    if (written.index() == 0 && !std::get<0>(std::get<0>(written))) {
      place.enter(ScrapeClients::Phase::kLingering);
      co_await linger(socket, deadline);
    }
  }
  asio::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> serveScrapes(std::string address, std::shared_ptr<ScrapeSource> source,
                                   MetricsListenerOpener open) {
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = std::make_unique<tcp::acceptor>(executor);
  Status opened = co_await open(address, *acceptor);
  if (!opened) {
    CheckError(opened, false, -1, optMono, "Failed to start the metrics endpoint on %s.", address);
    co_return;
  }
  asio::steady_timer backoffTimer(executor);
  std::chrono::milliseconds backoff{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(nothrow);
    if (!acceptor->is_open()) co_return;  // handed over to the daemon after this one
    if (ec) {
      CheckError(Error("accept tcp " + address + ": " + ec.message(), ec.value()), false, -1,
                 optMono, "Failed to accept a metrics scrape.");
      backoff = backoff.count() == 0 ? kFirstBackoff : std::min(backoff * 2, kMaxBackoff);
      backoffTimer.expires_after(backoff);
      co_await backoffTimer.async_wait(nothrow);
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    auto spawned = std::make_unique<tcp::socket>(std::move(socket));
    std::optional<ScrapeClients::Place> place = source->clients.admit([s = spawned.get()] {
      asio::error_code ignored;
      s->close(ignored);
    });
    if (!place) {
      asio::error_code ignored;
      spawned->close(ignored);
      continue;
    }
    asio::co_spawn(executor, answerScrape(std::move(spawned), source, std::move(*place)),
                   asio::detached);
  }
}

}  // namespace

void startMetrics(const Config& config, EventLoops& loops, MetricsListenerOpener open) {
  // The control socket's status shows the same counts, endpoint or not.
  if (!config.Metrics.has_value() && !config.Control.has_value()) return;
  std::vector<std::string> names;
  if (config.Tunnels) {
    for (const Tunnel& tunnel : *config.Tunnels) names.push_back(tunnel.Name());
  }
  registry = std::make_unique<MetricsRegistry>(names, loops.count());
  if (!config.Metrics.has_value()) return;
  auto source = std::make_shared<ScrapeSource>();
  source->counts = registry.get();
  source->certificates = certificateExpiries(config);
  asio::co_spawn(loops.first(), serveScrapes(*config.Metrics, std::move(source), std::move(open)),
                 asio::detached);
}

MetricsRegistry* metricsRegistry() { return registry.get(); }

}  // namespace kelvane
