#include "control/drain.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "cli/options.h"
#include "cli/status.h"
#include "control/daemon_control.h"
#include "net/nothrow.h"
#include "sys/sd_notify.h"
#include "tunnel/live_connections.h"

namespace kelvane {
namespace {

// How often a drain looks whether the last connection has ended.
constexpr auto kDrainPoll = std::chrono::milliseconds(50);
// A client accepted just before the accepting stopped is on its way to its
// loop and not counted yet: it gets this long to arrive.
constexpr auto kDrainSettle = std::chrono::milliseconds(200);
// How long connections that a drain's end or a stop cuts have to write their lines.
constexpr auto kCutTime = std::chrono::seconds(1);

asio::awaitable<void> waitForConnections(DaemonControl& control,
                                         std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(control.loops().first());
  timer.expires_after(kDrainSettle);
  co_await timer.async_wait(nothrow);
  while (control.openConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kDrainPoll);
    co_await timer.async_wait(nothrow);
  }
  if (const int left = control.openConnections(); left > 0) {
    OutputError(false, -1, optMono, "Drain time over: %d connections cut.", left);
    co_await cutOpenConnections(control, Outcome::kDrainTimeout);
  }
  control.endService();
}

}  // namespace

asio::awaitable<void> cutOpenConnections(DaemonControl& control, Outcome outcome) {
  auto timer = std::make_shared<asio::steady_timer>(control.loops().first());
  timer->expires_after(kCutTime);
  // `done` runs on this loop, so not before the wait below has begun.
  cutEveryConnection(control.loops(), outcome, [timer] { timer->cancel(); });
  co_await timer->async_wait(nothrow);
}

int drainSeconds(const Config& config) {
  return config.DrainTimeout.value_or(kDefaultDrainTimeout);
}

void beginDrain(DaemonControl& control, int seconds, DrainCause cause) {
  if (control.draining) return;
  control.draining = true;
  // After a takeover the service goes on under the new daemon: only a drain
  // asked for ends it.
  if (cause == DrainCause::kRequest) sdNotify("STOPPING=1");
  control.stopServing(cause == DrainCause::kRequest);
  OutputError(false, 0, optMono, "Draining %d open connections for at most %d seconds.",
              control.openConnections(), seconds);
  asio::co_spawn(
      control.loops().first(),
      waitForConnections(control, std::chrono::steady_clock::now() + std::chrono::seconds(seconds)),
      asio::detached);
}

}  // namespace kelvane
