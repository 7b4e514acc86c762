#include "net/event_loops.h"

#include <asio/post.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "cli/options.h"
#include "cli/status.h"

namespace kelvane {
namespace {

// Runs `loop` until it stops. Every operation on the data path reports errors
// as values; anything thrown still (memory exhaustion) is reported and ends
// only the handler that threw: then this returns false and the loop goes on.
bool runLoop(asio::io_context& loop) {
  try {
    loop.run();
    return true;
  } catch (const std::exception& e) {
    OutputError(false, -1, optMono, "Unexpected failure in the tunnel service: %s.", e.what());
    return false;
  }
}

// The loop that this thread runs, if it runs one.
thread_local std::optional<size_t> thisLoop;

constexpr std::chrono::seconds kHousekeepingInterval{1};

// Runs `tick` on the loop of `timer` every kHousekeepingInterval.
void keepHouse(asio::steady_timer& timer, size_t loop, EventLoops::Housekeeping tick) {
  timer.expires_after(kHousekeepingInterval);
  timer.async_wait([&timer, loop, tick = std::move(tick)](const asio::error_code& ec) mutable {
    if (ec) return;
    tick(loop);
    keepHouse(timer, loop, std::move(tick));
  });
}

}  // namespace

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  // Asio has no error_code form for the descriptors that a loop's services
  // open: its constructors throw, and this is where that ends.
  try {
    for (unsigned i = 0; i < count; ++i) addLoop(i);
  } catch (const std::exception& e) {
    status_ = fail(e.what());
  }
}

void EventLoops::addLoop(unsigned index) {
  // Each loop is run by one thread; other threads only post to it.
  auto loop = std::make_unique<asio::io_context>(1);
  asio::steady_timer timer(*loop);
  // The first handler a loop runs, so on the thread that runs it, before any
  // client's.
  asio::post(*loop, [index] { thisLoop = index; });
  keepAlive_.push_back(asio::make_work_guard(*loop));
  housekeeping_.push_back(std::move(timer));
  loops_.push_back(std::move(loop));
}

EventLoops::~EventLoops() {
  for (auto& loop : loops_) loop->stop();
  for (auto& thread : threads_) thread.join();
  housekeeping_.clear();
  keepAlive_.clear();
  loops_.clear();
}

asio::io_context& EventLoops::next() { return *loops_[inTurn()]; }

size_t EventLoops::inTurn() {
  return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
}

std::optional<size_t> EventLoops::callingLoop() { return thisLoop; }

Status EventLoops::start(const Housekeeping& tick) {
  if (tick) {
    for (size_t i = 0; i < loops_.size(); ++i) keepHouse(housekeeping_[i], i, tick);
  }
  try {
    for (size_t i = 1; i < loops_.size(); ++i) {
      threads_.emplace_back([&loop = *loops_[i]] {
        while (!runLoop(loop)) {
        }
      });
    }
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

void EventLoops::run() {
  for (;;) runLoop(first());
}

}  // namespace kelvane
