#include "tunnel/event_loops.h"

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

}  // namespace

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
  for (size_t i = 1; i < loops_.size(); ++i) {
    std::thread([loop = loops_[i].get()] { runForEver(*loop); }).detach();
  }
  runForEver(first());
}

}  // namespace kelvane
