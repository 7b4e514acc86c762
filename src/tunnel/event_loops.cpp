#include "tunnel/event_loops.h"

#include <malloc.h>

#include <chrono>
#include <exception>
#include <thread>

#include "cli/options.h"
#include "cli/status.h"

namespace kelvane {
namespace {

// Runs a loop for ever. Every operation on the data path reports errors as
// values; anything thrown still (memory exhaustion) ends only the handler
// that threw, never the other connections.
[[noreturn]] void runForEver(asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
    } catch (const std::exception& e) {
      OutputError(false, -1, optMono, "Unexpected failure in the tunnel service: %s.", e.what());
    }
  }
}

// Connections ended since memory was last handed back; checked this often,
// trimmed only after this many ends, so a steady load pays nearly nothing.
std::atomic<unsigned> endedSinceTrim{0};
constexpr std::chrono::seconds kTrimInterval{1};
constexpr unsigned kEndsPerTrim = 256;

void trimAfterManyEnds(asio::steady_timer& timer) {
  timer.expires_after(kTrimInterval);
  timer.async_wait([&timer](const asio::error_code& ec) {
    if (ec) return;
    if (endedSinceTrim.load(std::memory_order_relaxed) >= kEndsPerTrim) {
      endedSinceTrim.store(0, std::memory_order_relaxed);
      malloc_trim(0);
    }
    trimAfterManyEnds(timer);
  });
}

}  // namespace

void EventLoops::connectionEnded() { endedSinceTrim.fetch_add(1, std::memory_order_relaxed); }

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    // Each loop is run by one thread; other threads only post to it.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    keepAlive_.push_back(asio::make_work_guard(*loops_.back()));
    openedEarly_.emplace_back(*loops_.back());
  }
}

asio::io_context& EventLoops::next() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::run() {
  trimAfterManyEnds(openedEarly_.front());
  for (size_t i = 1; i < loops_.size(); ++i) {
    std::thread([loop = loops_[i].get()] { runForEver(*loop); }).detach();
  }
  runForEver(first());
}

}  // namespace kelvane
