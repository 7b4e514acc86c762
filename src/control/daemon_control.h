#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/records.h"
#include "control/takeover.h"
#include "control/unix_socket.h"
#include "net/event_loops.h"
#include "net/unix_listener.h"

namespace kelvane {

class ClientSource;

// The daemon's side of the control socket, of readiness and of the takeover:
// one object, made by runDaemon and living as long as the process. The tunnel
// tasks tell it when their listeners open; the request server, the drain and
// both halves of the takeover work through it on the first loop. With neither
// "control", a takeover record nor NOTIFY_SOCKET set, every hook does nothing
// beyond what a daemon without them does.
class DaemonControl {
 public:
  DaemonControl(const Config& config, EventLoops& loops);
  DaemonControl(const DaemonControl&) = delete;
  DaemonControl& operator=(const DaemonControl&) = delete;

  // Before the tunnels start: takes in what a reload handed over (the
  // hand-off's takeover record), opens or adopts the control socket. A failure
  // ends the start with status 4.
  void start();

  // From a tunnel's task: the listener handed over for `address` into
  // `acceptor`; an error (and `acceptor` untouched) when none was.
  Status adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor);
  // From a tunnel's task, once its listener is open / once it failed to open.
  // When every tunnel has done one or the other, the start settles.
  void tunnelListening(const std::shared_ptr<ClientSource>& source, const std::string& address);
  void tunnelFailed();

  // From the metrics endpoint's task, on the first loop: the listener for
  // `address` (handed over, or bound), into `acceptor`. Returns once scrapes
  // may be answered: at once, or after a takeover's commit.
  asio::awaitable<Status> openMetrics(std::string address, asio::ip::tcp::acceptor& acceptor);

  // The end of the service by the daemon's own doing (a stop, a stop signal,
  // a drain that is over): the socket files it owns go, then the process ends
  // with status 0.
  [[noreturn]] void endService();

  // For the request server, the drain and the takeover, on the first loop.
  struct Listening {
    std::string address;
    std::shared_ptr<ClientSource> source;
  };
  std::vector<Listening> listeners();
  int openConnections();
  const Config& config() const { return config_; }
  EventLoops& loops() { return loops_; }
  bool takeoverUnderWay = false;
  bool draining = false;
  // The metrics listener (address and descriptor) and the control socket's, or -1.
  const std::string& metricsAddress() const { return metricsAddress_; }
  int metricsDescriptor() const;
  int controlDescriptor() const;
  // Stops taking clients, scrapes and requests. With `closeListeners` the
  // listening sockets stop listening too (refused at once, not queued); after
  // a takeover they stay open for the daemon that took them.
  void stopServing(bool closeListeners);
  // After a takeover's commit: the socket files are the new daemon's now.
  void handedOver();
  // Requesters of a drain or stop, answered by the end of the process.
  void hold(std::shared_ptr<ControlSocket> socket);

 private:
  void settleIfDone(std::unique_lock<std::mutex>& lock);
  void settle();
  asio::awaitable<void> finishTakeover(size_t failed, size_t expected);
  // Takes requests on the control socket, then says this daemon serves:
  // scrapes open, and readiness with its pid goes to the service manager.
  void beginServing();
  void takeRequests();
  void announceServing();
  void openControlSocket(const std::string& path);
  void watchHangup();
  void rememberControlFile(const std::string& path);

  const Config& config_;
  EventLoops& loops_;
  // Written from every loop under the lock; the rest on the first loop only.
  std::mutex mutex_;
  bool active_ = false;
  size_t expected_ = 0;
  size_t listening_ = 0;
  size_t failed_ = 0;
  bool settled_ = false;
  std::vector<std::pair<std::string, std::weak_ptr<ClientSource>>> sources_;

  std::unique_ptr<Adoption> adoption_;
  UniqueFd controlFd_;  // the listening control socket, until it is served
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor_;
  std::optional<SocketFile> controlFile_;  // removed at the end while this daemon owns it
  bool ownsFiles_ = true;
  std::unique_ptr<asio::signal_set> hangup_;
  std::string metricsAddress_;
  std::string metricsFailure_;
  asio::ip::tcp::acceptor* metrics_ = nullptr;
  // Holds the metrics endpoint back until a takeover's commit.
  std::unique_ptr<asio::steady_timer> metricsGate_;
  bool serving_ = false;
  std::vector<std::shared_ptr<ControlSocket>> held_;
};

}  // namespace kelvane
