#include "tunnel/service.h"

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include "cli/format.h"
#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "tunnel/listener.h"

namespace kelvane {
namespace {

// The number of tunnels that have not failed to start: the one value that
// several threads change.
std::atomic<int> activeTunnels{0};

// Thousands of connections need thousands of descriptors: take the hard limit.
void raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs the loop until it has no more work. Every operation on the data path
// reports errors as values; anything thrown still (memory exhaustion) ends
// only the handler that threw, never the other connections.
void runLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      OutputError(false, -1, optMono, "Unexpected failure in the tunnel service: %s.", e.what());
    }
  }
}

void printPid() {
  const FormatArg args[] = {static_cast<int64_t>(::getpid())};
  writeOut(formatMessage(optMono ? "\nKelvane PID: %d\n"
                                 : "\n\x1b[38;5;27;1mKelvane PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n",
                         args));
}

}  // namespace

void tunnelFailedToStart() {
  if (activeTunnels.fetch_sub(1) == 1) OutputError(true, 4, optMono, "No tunnels were activated.");
}

void runDaemon(const Config& config) {
  if (optShowPid) printPid();
  // A peer that vanishes must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();

  asio::io_context context;
  asio::signal_set stopSignals(context, SIGINT, SIGTERM, SIGQUIT);
  stopSignals.async_wait([](const asio::error_code& ec, int) {
    if (ec) return;
    writeOut("\n");
    ::_exit(0);
  });

  const auto& tunnels = config.Tunnels ? *config.Tunnels : std::vector<Tunnel>{};
  activeTunnels = static_cast<int>(tunnels.size());
  for (const auto& tunnel : tunnels) {
    asio::co_spawn(context, initTunnel(std::make_shared<const Tunnel>(tunnel)), asio::detached);
  }
  OutputError(false, 0, optMono, "Start successfully.");

  // The signal wait keeps the loop alive even without tunnels.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&context] { runLoop(context); });
  // The pending signal wait keeps this loop running until a stop signal.
  for (;;) runLoop(context);
}

}  // namespace kelvane
