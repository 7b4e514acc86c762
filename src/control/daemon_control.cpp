#include "control/daemon_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>

#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "common/secret.h"
#include "control/request_server.h"
#include "net/listen.h"
#include "net/nothrow.h"
#include "observe/metrics_server.h"
#include "sys/sd_notify.h"
#include "tunnel/client_source.h"

namespace kelvane {
namespace {

[[noreturn]] void abortStart(const std::string& format, const std::string& what,
                             const Error& error) {
  CheckError(error, true, 4, optMono, format, what);
  ::_exit(4);
}

// The path a listening Unix socket is bound to; empty when it is none.
std::string boundPath(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
    return "";
  }
  return std::string(address.sun_path);
}

}  // namespace

DaemonControl::DaemonControl(const Config& config, EventLoops& loops)
    : config_(config), loops_(loops) {
  expected_ = (config.Tunnels ? config.Tunnels->size() : 0) + (config.Metrics.has_value() ? 1 : 0);
}

void DaemonControl::start() {
  if (config_.Takeover.has_value()) {
    auto adoption = Adoption::fromRecord(*config_.Takeover);
    if (!adoption) abortStart("Failed to take over from daemon %s.", "?", adoption.error());
    adoption_ = std::move(*adoption);
    ownsFiles_ = false;
    metricsGate_ = std::make_unique<asio::steady_timer>(loops_.first());
    metricsGate_->expires_at(asio::steady_timer::time_point::max());
    OutputError(false, 0, optMono, "Taking the listeners over from daemon %d.",
                static_cast<int64_t>(adoption_->previousPid()));
  }
  if (!config_.Control.has_value() && !std::getenv("NOTIFY_SOCKET") && !adoption_) return;
  if (config_.Control.has_value()) {
    // Drains and the status request read how many connections are open.
    ClientSource::countEveryConnection();
    openControlSocket(*config_.Control);
    watchHangup();
  }
  std::unique_lock lock(mutex_);
  active_ = true;
  settleIfDone(lock);
}

void DaemonControl::rememberControlFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    controlFile_ = SocketFile{path, st.st_dev, st.st_ino};
  }
}

void DaemonControl::openControlSocket(const std::string& path) {
  const std::string failed = "Failed to open the control socket %s.";
  if (adoption_) {
    UniqueFd passed = adoption_->takeControl();
    // Moved elsewhere by the new configuration: the old one closes with the old daemon.
    if (passed && boundPath(passed.get()) == path) {
      controlFd_ = std::move(passed);
      rememberControlFile(path);
      return;
    }
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) abortStart(failed, path, Error("it exists and is not a socket"));
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      abortStart(failed, path, Error("it belongs to user id " + std::to_string(st.st_uid)));
    }
  }
  auto bound = bindControlSocket(path);
  if (!bound) {
    if (bound.error().errnum() == EADDRINUSE) {
      abortStart(failed, path,
                 Error("a daemon serves it; kelvanectl reload replaces a running daemon"));
    }
    abortStart(failed, path, bound.error());
  }
  controlFd_ = std::move(*bound);
  rememberControlFile(path);
}

// The daemon cannot read keys once it runs as its user, so a reload is
// kelvanectl's work; SIGHUP, which would end the process, only says so.
void DaemonControl::watchHangup() {
  try {
    hangup_ = std::make_unique<asio::signal_set>(loops_.first());
  } catch (const std::exception&) {
    return;
  }
  asio::error_code ec;
  hangup_->add(SIGHUP, ec);
  if (ec) return;
  struct Rearm {
    asio::signal_set* set;
    void operator()(const asio::error_code& error, int) const {
      if (error) return;
      OutputError(false, -1, optMono,
                  "SIGHUP ignored: a reload is done with kelvanectl reload, which reads the keys.");
      set->async_wait(Rearm{set});
    }
  };
  hangup_->async_wait(Rearm{hangup_.get()});
}

Status DaemonControl::adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor) {
  if (!adoption_) return fail("no listener handed over for " + address);
  return adoption_->adoptListener(address, acceptor);
}

void DaemonControl::tunnelListening(const std::shared_ptr<ClientSource>& source,
                                    const std::string& address) {
  // Before the first client: its sessions from the daemon before resume here.
  if (adoption_) {
    if (auto keys = adoption_->takeTickets(address)) {
      if (source->serverTls()) (void)source->serverTls()->useTicketKeys(*keys);
      wipeString(*keys);
    }
  }
  std::unique_lock lock(mutex_);
  sources_.emplace_back(address, source);
  ++listening_;
  if (active_) settleIfDone(lock);
}

void DaemonControl::tunnelFailed() {
  std::unique_lock lock(mutex_);
  ++failed_;
  if (active_) settleIfDone(lock);
}

void DaemonControl::settleIfDone(std::unique_lock<std::mutex>& lock) {
  if (settled_ || listening_ + failed_ < expected_) return;
  settled_ = true;
  lock.unlock();
  asio::post(loops_.first(), [this] { settle(); });
}

void DaemonControl::settle() {
  if (!adoption_) return beginServing();
  size_t failed = 0, expected = 0;
  {
    std::lock_guard lock(mutex_);
    failed = failed_;
    expected = expected_;
  }
  asio::co_spawn(loops_.first(), finishTakeover(failed, expected), asio::detached);
}

asio::awaitable<void> DaemonControl::finishTakeover(size_t failed, size_t expected) {
  adoption_->dropUnclaimed();
  const auto executor = loops_.first().get_executor();
  if (failed > 0) {
    std::string reason;
    if (!metricsFailure_.empty()) {
      reason = "the metrics endpoint on " + metricsAddress_ + " did not start: " + metricsFailure_;
    } else {
      reason = std::to_string(failed) + " of " + std::to_string(expected) +
               " tunnels of the new daemon did not start";
    }
    co_await adoption_->reportFailure(executor, reason);
    OutputError(true, 4, optMono, "Failed to take over: %s.", reason);
  }
  const size_t opened = expected + (controlFd_ ? 1 : 0);
  Status committed = co_await adoption_->awaitCommit(executor, opened);
  if (!committed) {
    CheckError(committed, true, 4, optMono, "Takeover from daemon %d abandoned.",
               static_cast<int64_t>(adoption_->previousPid()));
  }
  // From here on the service is this daemon's, whatever happens to kelvanectl.
  ownsFiles_ = true;
  takeRequests();
  auto counts = co_await adoption_->awaitCounts();
  if (!counts) {
    CheckError(counts.error(), false, -1, optMono,
               "The counts of daemon %d did not come: this daemon counts from zero.",
               static_cast<int64_t>(adoption_->previousPid()));
  } else if (MetricsRegistry* registry = metricsRegistry()) {
    registry->startFrom(*counts);
  }
  OutputError(false, 0, optMono, "Took the listeners over from daemon %d.",
              static_cast<int64_t>(adoption_->previousPid()));
  announceServing();
  co_await adoption_->confirmServing();
}

void DaemonControl::beginServing() {
  takeRequests();
  announceServing();
}

void DaemonControl::takeRequests() {
  if (!controlFd_) return;
  acceptor_ = std::make_unique<asio::local::stream_protocol::acceptor>(loops_.first());
  asio::error_code ec;
  acceptor_->assign(asio::local::stream_protocol(), controlFd_.get(), ec);
  if (ec) {
    CheckError(Error("control socket: " + ec.message(), ec.value()), false, -1, optMono,
               "Failed to serve the control socket %s.", *config_.Control);
    return;
  }
  (void)controlFd_.release();
  asio::co_spawn(loops_.first(), serveRequests(*this, *acceptor_), asio::detached);
}

void DaemonControl::announceServing() {
  // A socket handed over names, to whoever connects, the daemon that listened
  // on it; listening again makes it name this one, which kelvanectl checks.
  if (acceptor_ && acceptor_->is_open()) (void)::listen(acceptor_->native_handle(), 16);
  serving_ = true;
  if (metricsGate_) metricsGate_->cancel();
  sdNotify("MAINPID=" + std::to_string(::getpid()) + "\nREADY=1");
}

asio::awaitable<Status> DaemonControl::openMetrics(std::string address,
                                                   asio::ip::tcp::acceptor& acceptor) {
  metricsAddress_ = address;
  metrics_ = &acceptor;
  Status opened;
  if (UniqueFd passed = adoption_ ? adoption_->takeMetrics(address) : UniqueFd(); passed) {
    opened = assignListener(std::move(passed), acceptor);
  }
  if (!acceptor.is_open()) {
    auto bound = co_await openListener(address);
    if (bound) {
      acceptor = std::move(*bound);
      opened = {};
    } else {
      opened = fail(bound.error());
    }
  }
  if (!opened) metricsFailure_ = opened.error().text();
  {
    std::unique_lock lock(mutex_);
    opened ? ++listening_ : ++failed_;
    if (active_) settleIfDone(lock);
  }
  if (!opened) co_return opened;
  if (!serving_ && metricsGate_) co_await metricsGate_->async_wait(nothrow);
  co_return opened;
}

std::vector<DaemonControl::Listening> DaemonControl::listeners() {
  std::lock_guard lock(mutex_);
  std::vector<Listening> live;
  for (const auto& [address, weak] : sources_) {
    if (auto source = weak.lock()) live.push_back({address, std::move(source)});
  }
  return live;
}

int DaemonControl::openConnections() {
  int open = 0;
  for (const Listening& l : listeners()) open += l.source->openConnections();
  return open;
}

int DaemonControl::metricsDescriptor() const {
  return metrics_ && metrics_->is_open() ? metrics_->native_handle() : -1;
}

int DaemonControl::controlDescriptor() const {
  return acceptor_ && acceptor_->is_open() ? acceptor_->native_handle() : -1;
}

void DaemonControl::stopServing(bool closeListeners) {
  for (const Listening& l : listeners()) {
    l.source->stopAccepting();
    // shutdown, not close: another loop may still call accept4 on the number.
    if (closeListeners) ::shutdown(l.source->descriptor(), SHUT_RD);
  }
  asio::error_code ignored;
  // Both run on this loop, so closing ends their pending accepts here; the
  // sockets themselves live on in the daemon that took them over.
  if (metrics_ && metrics_->is_open()) metrics_->close(ignored);
  if (acceptor_ && acceptor_->is_open()) acceptor_->close(ignored);
}

void DaemonControl::handedOver() {
  ownsFiles_ = false;
  disownUnixSockets();
}

void DaemonControl::hold(std::shared_ptr<ControlSocket> socket) {
  constexpr size_t kMaxHeld = 16;
  if (held_.size() < kMaxHeld) held_.push_back(std::move(socket));
}

void DaemonControl::endService() {
  if (ownsFiles_) {
    removeUnixSockets();
    if (controlFile_) removeSocketFile(*controlFile_);
  }
  writeOut("\n");
  ::_exit(0);
}

}  // namespace kelvane
