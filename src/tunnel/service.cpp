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
#include <vector>

#include "cli/format.h"
#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "sys/cores.h"
#include "tls/library_contexts.h"
#include "tunnel/event_loops.h"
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

  const unsigned cores = usableCores();
  setLoopCount(cores);
  EventLoops loops(cores);
  asio::signal_set stopSignals(loops.first(), SIGINT, SIGTERM, SIGQUIT);
  stopSignals.async_wait([](const asio::error_code& ec, int) {
    if (ec) return;
    writeOut("\n");
    ::_exit(0);
  });

  const auto& tunnels = config.Tunnels ? *config.Tunnels : std::vector<Tunnel>{};
  activeTunnels = static_cast<int>(tunnels.size());
  for (const auto& tunnel : tunnels) {
    asio::co_spawn(loops.next(), initTunnel(std::make_shared<const Tunnel>(tunnel), loops),
                   asio::detached);
  }
  OutputError(false, 0, optMono, "Start successfully.");

  loops.run();
}

}  // namespace kelvane
