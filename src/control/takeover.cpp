#include "control/takeover.h"

#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>

#include "cli/options.h"
#include "cli/status.h"
#include "common/secret.h"
#include "control/daemon_control.h"
#include "control/drain.h"
#include "net/listen.h"
#include "observe/metrics_server.h"
#include "sys/sd_notify.h"
#include "tls/server_tls.h"
#include "tunnel/client_source.h"

namespace kelvane {
namespace {

// Each line of the hand-over goes out within this; kelvanectl then has the
// seconds it asked for, and this grace, to commit.
constexpr auto kLineTime = std::chrono::seconds(5);
constexpr auto kCommitGrace = std::chrono::seconds(10);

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
    if (high < 0 || low < 0) {
      wipeString(out);
      return std::nullopt;
    }
    out += static_cast<char>(high * 16 + low);
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Splits "WORD REST" at its first space.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return {text, {}};
  return {text.substr(0, space), text.substr(space + 1)};
}

std::string histogramText(const TunnelTotals::Histogram& h) {
  std::string text;
  for (uint64_t b : h.buckets) text += std::to_string(b) + ",";
  return text + std::to_string(h.sumNanoseconds);
}

bool parseHistogram(std::string_view text, TunnelTotals::Histogram& h) {
  for (uint64_t& b : h.buckets) {
    const size_t comma = text.find(',');
    if (comma == std::string_view::npos) return false;
    auto value = number<uint64_t>(text.substr(0, comma));
    if (!value) return false;
    b = *value;
    text.remove_prefix(comma + 1);
  }
  auto sum = number<uint64_t>(text);
  if (!sum) return false;
  h.sumNanoseconds = *sum;
  return true;
}

}  // namespace

bool mayTakeOver(uid_t peerUid) {
  if (peerUid == 0) return true;
  if (peerUid != ::geteuid() || ::geteuid() == 0 || ::getuid() == 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  for (const auto& word : caps) {
    if (word.permitted != 0) return false;
  }
  return true;
}

// "accepted up down ended:N,... handshake:B,...,SUM dial:B,...,SUM NAME": the
// name last, since it holds spaces.
std::string encodeTotals(const TunnelTotals& totals) {
  std::string text = std::to_string(totals.accepted) + " " + std::to_string(totals.bytesUp) + " " +
                     std::to_string(totals.bytesDown) + " ";
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    if (i > 0) text += ",";
    text += std::to_string(totals.ended[i]);
  }
  return text + " " + histogramText(totals.handshake) + " " + histogramText(totals.dial) + " " +
         totals.name;
}

std::optional<TunnelTotals> decodeTotals(std::string_view text) {
  std::string_view fields[6];
  for (std::string_view& field : fields) {
    auto [word, rest] = firstWord(text);
    if (rest.empty()) return std::nullopt;
    field = word;
    text = rest;
  }
  TunnelTotals totals;
  totals.name = std::string(text);
  auto accepted = number<uint64_t>(fields[0]);
  auto up = number<uint64_t>(fields[1]);
  auto down = number<uint64_t>(fields[2]);
  if (!accepted || !up || !down) return std::nullopt;
  totals.accepted = *accepted;
  totals.bytesUp = *up;
  totals.bytesDown = *down;
  std::string_view ended = fields[3];
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    const size_t comma = ended.find(',');
    auto value = number<uint64_t>(ended.substr(0, comma));
    if (!value || (comma == std::string_view::npos) != (i + 1 == kOutcomeCount)) {
      return std::nullopt;
    }
    totals.ended[i] = *value;
    ended.remove_prefix(comma == std::string_view::npos ? ended.size() : comma + 1);
  }
  if (!parseHistogram(fields[4], totals.handshake) || !parseHistogram(fields[5], totals.dial)) {
    return std::nullopt;
  }
  return totals;
}

namespace {

// The rest of a "socket-file DEV INO PATH" line; none when it is malformed.
std::optional<SocketFile> parseSocketFile(std::string_view rest) {
  auto [device, more] = firstWord(rest);
  auto [inode, path] = firstWord(more);
  auto dev = number<dev_t>(device);
  auto ino = number<ino_t>(inode);
  if (!dev || !ino || path.empty()) return std::nullopt;
  return SocketFile{std::string(path), *dev, *ino};
}

// The rest of a "tickets HEX ADDRESS" line as address and keys; none when malformed.
std::optional<std::pair<std::string, std::string>> parseTickets(std::string_view rest) {
  auto [hex, address] = firstWord(rest);
  auto keys = fromHex(hex);
  if (!keys || address.empty()) return std::nullopt;
  return std::pair{std::string(address), std::move(*keys)};
}

}  // namespace

Status Handover::take(ReceivedLine& line) {
  auto [word, rest] = firstWord(line.text);
  const bool oneFd = line.fds.size() == 1;
  auto passed = [&] { return std::move(line.fds.front()); };
  if (word == "pid" && line.fds.empty()) {
    auto pid = number<pid_t>(rest);
    if (!pid) return fail("bad pid line");
    this->pid = *pid;
  } else if (word == "output" && oneFd) {
    output = passed();
  } else if (word == "errors" && oneFd) {
    errors = passed();
  } else if (word == "mono" && (rest == "0" || rest == "1")) {
    mono = rest == "1";
  } else if (word == "notify" && !rest.empty()) {
    notifySocket = std::string(rest);
  } else if (word == "listener" && oneFd && !rest.empty()) {
    listeners.emplace_back(std::string(rest), passed());
  } else if (word == "socket-file") {
    auto file = parseSocketFile(rest);
    if (!file) return fail("bad socket-file line");
    socketFiles.push_back(std::move(*file));
  } else if (word == "tickets") {
    auto keys = parseTickets(rest);
    if (!keys) return fail("bad tickets line");
    tickets.push_back(std::move(*keys));
  } else if (word == "metrics" && oneFd && !rest.empty()) {
    metrics.emplace(std::string(rest), passed());
  } else if (word == "control" && oneFd && rest.empty()) {
    control = passed();
  } else if (word == "end" && rest.empty() && line.fds.empty()) {
    ended = true;
  } else {
    return fail("unexpected answer: " + line.text.substr(0, 80));
  }
  return {};
}

Handover::~Handover() {
  for (auto& [address, keys] : tickets) wipeString(keys);
}

std::string takeoverRecord(const Handover& handover, int reportFd, int waitSeconds) {
  std::string record = "pid " + std::to_string(handover.pid) + "\n";
  record += "wait " + std::to_string(waitSeconds) + "\n";
  record += "report " + std::to_string(reportFd) + "\n";
  for (const auto& [address, fd] : handover.listeners) {
    record += "listener " + std::to_string(fd.get()) + " " + address + "\n";
  }
  for (const SocketFile& file : handover.socketFiles) {
    record += "socket-file " + std::to_string(file.device) + " " + std::to_string(file.inode) +
              " " + file.path + "\n";
  }
  for (const auto& [address, keys] : handover.tickets) {
    record += "tickets " + toHex(keys) + " " + address + "\n";
  }
  if (handover.metrics) {
    record += "metrics " + std::to_string(handover.metrics->second.get()) + " " +
              handover.metrics->first + "\n";
  }
  if (handover.control) record += "control " + std::to_string(handover.control.get()) + "\n";
  return record;
}

Result<std::unique_ptr<Adoption>> Adoption::fromRecord(std::string_view record) {
  std::unique_ptr<Adoption> a(new Adoption);
  // Each descriptor the record names is taken at once, so that one left
  // unclaimed still closes.
  auto fdOf = [](std::string_view text) -> std::optional<UniqueFd> {
    auto fd = number<int>(text);
    if (!fd || *fd <= 2) return std::nullopt;
    return UniqueFd(*fd);
  };
  while (!record.empty()) {
    const size_t end = record.find('\n');
    const std::string_view line = record.substr(0, end);
    record.remove_prefix(end == std::string_view::npos ? record.size() : end + 1);
    auto [word, rest] = firstWord(line);
    if (word == "pid") {
      a->previousPid_ = number<pid_t>(rest).value_or(0);
      continue;
    }
    if (word == "wait") {
      a->waitSeconds_ = number<int>(rest).value_or(a->waitSeconds_);
      continue;
    }
    if (word == "socket-file") {
      auto file = parseSocketFile(rest);
      if (!file) return fail("bad takeover record line: socket-file");
      a->socketFiles_.push_back(std::move(*file));
      continue;
    }
    if (word == "tickets") {
      auto keys = parseTickets(rest);
      if (!keys) return fail("bad takeover record line: tickets");
      a->tickets_[keys->first] = std::move(keys->second);
      continue;
    }
    auto [fdText, text] = firstWord(rest);
    auto fd = fdOf(fdText);
    if (!fd) return fail("bad takeover record line: " + std::string(word));
    if (word == "report") {
      a->reportFd_ = std::move(*fd);
    } else if (word == "listener") {
      a->listeners_[std::string(text)] = std::move(*fd);
    } else if (word == "metrics") {
      a->metrics_.emplace(std::string(text), std::move(*fd));
    } else if (word == "control") {
      a->control_ = std::move(*fd);
    } else {
      return fail("bad takeover record line: " + std::string(word));
    }
  }
  if (!a->reportFd_) return fail("the takeover record names no report descriptor");
  return a;
}

Adoption::~Adoption() {
  for (auto& [address, keys] : tickets_) wipeString(keys);
}

Status Adoption::adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor) {
  UniqueFd fd;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(address);
    if (it == listeners_.end()) return fail("no listener handed over for " + address);
    fd = std::move(it->second);
    listeners_.erase(it);
  }
  if (Status assigned = assignListener(std::move(fd), acceptor); !assigned) {
    return fail(assigned.error().wrap("listen tcp " + address));
  }
  std::lock_guard lock(mutex_);
  ++adopted_;
  return {};
}

std::optional<std::string> Adoption::takeTickets(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(address);
  if (it == tickets_.end()) return std::nullopt;
  std::string keys = std::move(it->second);
  tickets_.erase(it);
  return keys;
}

UniqueFd Adoption::takeMetrics(const std::string& address) {
  std::lock_guard lock(mutex_);
  if (!metrics_ || metrics_->first != address || !metrics_->second) return UniqueFd();
  ++adopted_;
  return std::move(metrics_->second);
}

UniqueFd Adoption::takeControl() {
  std::lock_guard lock(mutex_);
  if (control_) ++adopted_;
  return std::move(control_);
}

void Adoption::dropUnclaimed() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
  metrics_.reset();
  for (auto& [address, keys] : tickets_) wipeString(keys);
  tickets_.clear();
}

asio::awaitable<void> Adoption::reportFailure(asio::any_io_executor executor, std::string reason) {
  if (!report_) {
    report_ = std::make_unique<ControlSocket>(executor);
    asio::error_code ec;
    report_->assign(asio::local::stream_protocol(), reportFd_.get(), ec);
    if (ec) co_return;
    (void)reportFd_.release();
  }
  (void)co_await sendLine(*report_, "failed " + reason + "\n", after(kLineTime));
}

namespace {

// kelvanectl's "counts" lines up to its "committed".
// The "counts" lines up to "counted"; what came before an end or a time-out
// in `counts`, and the error.
asio::awaitable<Status> receiveCounts(ControlSocket& socket, LineDeadline deadline,
                                      std::vector<TunnelTotals>& counts) {
  std::string buffer;
  for (;;) {
    auto line = co_await receiveLine(socket, buffer, deadline);
    if (!line) co_return fail(line.error());
    if (*line == "counted") co_return Status{};
    auto totals = line->starts_with("counts ") ? decodeTotals(line->substr(7)) : std::nullopt;
    if (!totals) co_return fail("it said " + line->substr(0, 80));
    counts.push_back(std::move(*totals));
  }
}

}  // namespace

asio::awaitable<Status> Adoption::awaitCommit(asio::any_io_executor executor, size_t opened) {
  report_ = std::make_unique<ControlSocket>(executor);
  asio::error_code ec;
  report_->assign(asio::local::stream_protocol(), reportFd_.get(), ec);
  if (ec) co_return fail("report socket: " + ec.message(), ec.value());
  (void)reportFd_.release();
  size_t own = 0;
  {
    std::lock_guard lock(mutex_);
    own = opened > adopted_ ? opened - adopted_ : 0;
  }
  const LineDeadline deadline = after(std::chrono::seconds(waitSeconds_) + kCommitGrace);
  Status said = co_await sendLine(*report_, "ready " + std::to_string(own) + "\n", deadline);
  if (!said) co_return fail(said.error().wrap("kelvanectl"));
  std::string buffer;
  auto line = co_await receiveLine(*report_, buffer, deadline);
  if (!line) co_return fail(line.error().wrap("kelvanectl"));
  if (*line != "committed") co_return fail("kelvanectl said " + line->substr(0, 80));
  co_return Status{};
}

asio::awaitable<Result<std::vector<TunnelTotals>>> Adoption::awaitCounts() {
  std::vector<TunnelTotals> counts;
  Status said = co_await sendLine(*report_, "accepting\n", after(kLineTime));
  // The old daemon answers the commit within a line's time, and kelvanectl
  // passes its counts on at once.
  if (said) said = co_await receiveCounts(*report_, after(3 * kLineTime), counts);
  if (!said) co_return fail(said.error().wrap("kelvanectl"));
  co_return counts;
}

asio::awaitable<void> Adoption::confirmServing() {
  const std::vector<SocketFile> owned = ownedUnixSockets();
  for (const SocketFile& file : socketFiles_) {
    bool kept = false;
    for (const SocketFile& mine : owned) kept = kept || mine.path == file.path;
    if (!kept) removeSocketFile(file);
  }
  if (report_) {
    (void)co_await sendLine(*report_, "serving\n", after(kLineTime));
    asio::error_code ignored;
    report_->close(ignored);
  }
}

namespace {

// Sends one line of the hand-over, after the ones before went out.
asio::awaitable<void> sendPart(ControlSocket& socket, Status& sent, std::string text, int fd = -1) {
  if (sent) sent = co_await sendLine(socket, text, after(kLineTime), fd);
  wipeString(text);
}

// Everything the new daemon serves from, up to "end".
asio::awaitable<Status> sendHandover(DaemonControl& control, ControlSocket& socket) {
  Status sent;
  co_await sendPart(socket, sent, "pid " + std::to_string(::getpid()) + "\n");
  // The streams first: a new daemon without them would write nowhere.
  co_await sendPart(socket, sent, "output\n", 1);
  co_await sendPart(socket, sent, "errors\n", 2);
  co_await sendPart(socket, sent, optMono ? "mono 1\n" : "mono 0\n");
  if (const char* notify = std::getenv("NOTIFY_SOCKET"); notify && *notify) {
    co_await sendPart(socket, sent, "notify " + std::string(notify) + "\n");
  }
  for (const auto& [address, source] : control.listeners()) {
    if (!source->accepting()) continue;
    co_await sendPart(socket, sent, "listener " + address + "\n", source->descriptor());
    if (!source->serverTls()) continue;
    if (auto keys = source->serverTls()->ticketKeys()) {
      co_await sendPart(socket, sent, "tickets " + toHex(*keys) + " " + address + "\n");
      wipeString(*keys);
    }
  }
  for (const SocketFile& file : ownedUnixSockets()) {
    co_await sendPart(socket, sent,
                      "socket-file " + std::to_string(file.device) + " " +
                          std::to_string(file.inode) + " " + file.path + "\n");
  }
  if (control.metricsDescriptor() >= 0) {
    co_await sendPart(socket, sent, "metrics " + control.metricsAddress() + "\n",
                      control.metricsDescriptor());
  }
  if (control.controlDescriptor() >= 0) {
    co_await sendPart(socket, sent, "control\n", control.controlDescriptor());
  }
  co_await sendPart(socket, sent, "end\n");
  co_return sent;
}

// After the commit: the counts for the new daemon, then "done".
asio::awaitable<void> sendCounts(ControlSocket& socket) {
  Status sent;
  if (const MetricsRegistry* counts = metricsRegistry()) {
    for (const TunnelTotals& totals : counts->totals()) {
      co_await sendPart(socket, sent, "counts " + encodeTotals(totals) + "\n");
    }
  }
  co_await sendPart(socket, sent, "done\n");
}

// Why kelvanectl's answer to the hand-over is no commit; the commit's pid otherwise.
struct CommitAnswer {
  pid_t newPid = 0;
  std::string reason;
};

asio::awaitable<CommitAnswer> receiveCommitOrAbort(ControlSocket& socket,
                                                   std::chrono::seconds wait) {
  std::string buffer;
  auto line = co_await receiveLine(socket, buffer, after(wait + kCommitGrace));
  if (!line) {
    if (line.error().errnum() == ETIMEDOUT) {
      co_return CommitAnswer{
          0, "no commit within " + std::to_string((wait + kCommitGrace).count()) + " seconds"};
    }
    co_return CommitAnswer{0, "kelvanectl ended before the commit"};
  }
  auto [word, rest] = firstWord(*line);
  if (word == "abort") co_return CommitAnswer{0, std::string(rest)};
  auto newPid = word == "commit" ? number<pid_t>(rest) : std::nullopt;
  if (!newPid) co_return CommitAnswer{0, "kelvanectl sent something else than a commit"};
  co_return CommitAnswer{*newPid, ""};
}

}  // namespace

asio::awaitable<void> handOver(DaemonControl& control, std::shared_ptr<ControlSocket> socket,
                               PeerIds peer, std::chrono::seconds wait) {
  control.takeoverUnderWay = true;
  sdNotify("RELOADING=1");
  OutputError(false, 0, optMono, "Handing the listeners over to process %d.",
              static_cast<int64_t>(peer.pid));
  const Status sent = co_await sendHandover(control, *socket);
  CommitAnswer answer;
  if (sent) {
    answer = co_await receiveCommitOrAbort(*socket, wait);
  } else {
    answer.reason = "cannot pass the listeners: " + sent.error().text();
  }
  if (answer.newPid != 0) {
    // Named by the main process itself, so that a manager that hears only
    // from its main process follows the service to the new daemon.
    sdNotify("MAINPID=" + std::to_string(answer.newPid));
    control.stopServing(false);
    control.handedOver();
    co_await sendCounts(*socket);
    OutputError(false, 0, optMono, "Daemon %d took the listeners over.",
                static_cast<int64_t>(answer.newPid));
    beginDrain(control, drainSeconds(control.config()), DrainCause::kTakeover);
    co_return;
  }
  OutputError(false, -1, optMono, "Takeover by process %d failed: %s.",
              static_cast<int64_t>(peer.pid), answer.reason);
  control.takeoverUnderWay = false;
  sdNotify("READY=1");
}

}  // namespace kelvane
