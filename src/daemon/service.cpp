#include "daemon/service.h"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <csignal>
#include <memory>
#include <vector>

#include "cli/format.h"
#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "control/daemon_control.h"
#include "net/event_loops.h"
#include "observe/metrics_server.h"
#include "observe/observer.h"
#include "sys/cores.h"
#include "sys/descriptor_limit.h"
#include "tls/library_contexts.h"
#include "tunnel/listener.h"
#include "tunnel/memory_housekeeping.h"
#include "tunnel/tunnel_hooks.h"

namespace kelvane {
namespace {

// The number of tunnels that have not failed to start: the one value that
// several threads change.
std::atomic<int> activeTunnels{0};

// Beside its event loops the daemon holds the pipe of Asio's signal service,
// opened with the signal set, and a listening socket per tunnel.
constexpr uint64_t kSignalSetDescriptors = 2;
// And it keeps room for connections: a plain relay holds two sockets and,
// while bytes move, a splice pipe each way. Sixteen let two relays move bytes
// at once, with a few left for name look-ups and thread starts.
constexpr uint64_t kConnectionDescriptors = 16;

// Each connection that a tunnel's max-connections admits holds two
// descriptors: its client's and its backend's.
constexpr uint64_t kDescriptorsPerConnection = 2;

// The status line of a start that the system refused.
constexpr std::string_view kStartFailed = "Failed to start the tunnel service.";

// A maximum of connections that the limit on open files cannot hold beside
// the daemon's own descriptors would never be reached: connections would fail
// for want of descriptors first. Ends the process at the first tunnel whose
// max-connections, added to those before it, passes the limit.
void checkMaxConnections(const std::vector<Tunnel>& tunnels, uint64_t limit, uint64_t own) {
  uint64_t needed = own;
  for (const Tunnel& tunnel : tunnels) {
    if (!tunnel.Listen.MaxConnections.has_value()) continue;
    needed +=
        kDescriptorsPerConnection * static_cast<uint64_t>(*tunnel.Listen.MaxConnections.value);
    if (needed <= limit) continue;
    CheckError(Error("the tunnels' max-connections up to this one need " + std::to_string(needed) +
                     " file descriptors with the daemon's own (two per connection), the limit "
                     "is " +
                     std::to_string(limit)),
               true, 2, optMono, "Tunnel %s max-connections is beyond the limit on open files.",
               tunnel.Name());
  }
}

// One event loop per usable core, or as many as the limit on open files holds
// beside the rest; ends the process when it holds not even one, or not the
// connections that the tunnels' max-connections allow.
unsigned loopsToRun(const std::vector<Tunnel>& tunnels) {
  const uint64_t limit = raiseDescriptorLimit();
  const DescriptorBudget budget{countOpenDescriptors(limit),
                                kSignalSetDescriptors + tunnels.size() + kConnectionDescriptors,
                                EventLoops::kDescriptorsPerLoop};
  const unsigned loops = loopsWithin(limit, usableCores(), budget);
  if (loops == 0) {
    OutputError(true, 4, optMono,
                "Too few file descriptors: the limit is %d, at least %d are needed.", limit,
                budget.forLoops(1));
  }
  checkMaxConnections(tunnels, limit, budget.forLoops(loops));
  return loops;
}

// Ends the process with status 0 on the first SIGINT, SIGTERM or SIGQUIT.
// Asio opens its signal service's pipe in the set's constructor and throws
// when it cannot; the signals are added through the error_code forms.
Result<std::unique_ptr<asio::signal_set>> watchStopSignals(asio::io_context& loop,
                                                           DaemonControl& control) {
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = std::make_unique<asio::signal_set>(loop);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  for (int number : {SIGINT, SIGTERM, SIGQUIT}) {
    asio::error_code ec;
    signals->add(number, ec);
    if (ec) return fail("signal_set add: " + ec.message(), ec.value());
  }
  signals->async_wait([&control](const asio::error_code& ec, int) {
    if (ec) return;
    control.endService();
  });
  return signals;
}

void printPid() {
  const FormatArg args[] = {static_cast<int64_t>(::getpid())};
  writeOut(formatMessage(optMono ? "\nKelvane PID: %d\n"
                                 : "\n\x1b[38;5;27;1mKelvane PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n",
                         args));
}

// The tunnels' view of the service: the control side's takeover and readiness,
// and the count of tunnels that have not failed to start.
class ServiceHooks : public TunnelHooks {
 public:
  explicit ServiceHooks(DaemonControl& control) : control_(control) {}

  Status adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor) override {
    return control_.adoptListener(address, acceptor);
  }
  void tunnelListening(const std::shared_ptr<ClientSource>& source,
                       const std::string& address) override {
    control_.tunnelListening(source, address);
  }
  // The last tunnel to fail ends the process with status 4.
  void tunnelFailed() override {
    control_.tunnelFailed();
    if (activeTunnels.fetch_sub(1) == 1) {
      OutputError(true, 4, optMono, "No tunnels were activated.");
    }
  }

 private:
  DaemonControl& control_;
};

}  // namespace

void runDaemon(const Config& config) {
  if (optShowPid) printPid();
  // A peer that vanishes must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const auto& tunnels = config.Tunnels ? *config.Tunnels : std::vector<Tunnel>{};

  const unsigned loopCount = loopsToRun(tunnels);
  setLoopCount(loopCount);
  EventLoops loops(loopCount);
  CheckError(loops.status(), true, 4, optMono, kStartFailed);
  // Lives as long as the process, which never leaves this frame.
  DaemonControl control(config, loops);
  ServiceHooks hooks(control);
  auto stopSignals = watchStopSignals(loops.first(), control);
  CheckError(errorOf(stopSignals), true, 4, optMono, kStartFailed);

  observe::configure(config);
  control.start();
  activeTunnels = static_cast<int>(tunnels.size());
  for (uint32_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(loops.next(),
                   initTunnel(std::make_shared<const Tunnel>(tunnels[i]), i, loops, hooks),
                   asio::detached);
  }
  startMetrics(config, loops, [&control](std::string address, asio::ip::tcp::acceptor& acceptor) {
    return control.openMetrics(std::move(address), acceptor);
  });
  OutputError(false, 0, optMono, "Start successfully.");

  CheckError(loops.start(keepMemoryInCheck()), true, 4, optMono, kStartFailed);
  loops.run();
}

}  // namespace kelvane
