#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.h"

namespace kelvane {

// One event loop per thread. A connection is placed on one loop for its whole
// life, so its handlers never hop between threads: no strand, no wake-up of
// another thread per event.
class EventLoops {
 public:
  // The descriptors that one loop holds from its start: Asio's epoll
  // instance, the eventfd that wakes it and the timerfd of its timers.
  static constexpr unsigned kDescriptorsPerLoop = 3;

  // Makes `count` loops (at least one) and opens their descriptors. When the
  // system refuses one (too few descriptors, no memory), status() says why,
  // and the loops must not start.
  explicit EventLoops(unsigned count);
  // Stops the loops and waits for their threads (the daemon never gets here).
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  const Status& status() const { return status_; }

  // The loop of the calling thread in run(): signals and start-up work go here.
  asio::io_context& first() { return *loops_.front(); }

  // The loops in turn, for spreading tunnels. Thread-safe.
  asio::io_context& next();

  // The index of the next loop in turn, for spreading clients. Thread-safe.
  size_t inTurn();
  asio::io_context& loop(size_t index) { return *loops_[index]; }
  size_t count() const { return loops_.size(); }
  // The index of the loop that the calling thread runs; none on a thread that
  // runs no loop.
  static std::optional<size_t> callingLoop();

  // Work each loop does about once a second on its own thread, given the
  // loop's index: what the service frees or hands back while it runs.
  using Housekeeping = std::function<void(size_t loop)>;

  // Starts the loops' housekeeping (none when `tick` is empty) and a thread
  // for every loop but the first. An error when the system refuses a thread;
  // the loops started before it go on.
  Status start(const Housekeeping& tick = {});

  // After start(): runs the first loop on the calling thread. Never returns:
  // the process ends from inside a handler.
  [[noreturn]] void run();

 private:
  // Adds loop `index`; Asio throws when it cannot open the loop's descriptors.
  void addLoop(unsigned index);

  Status status_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive_;
  // A timer per loop for its housekeeping. Made at start-up, it also makes Asio open the loop's
  // descriptors (epoll, eventfd, timerfd) then: opened lazily, they could fail
  // for want of descriptors under load, where the first connection reaches a loop.
  std::vector<asio::steady_timer> housekeeping_;
  // The threads of every loop but the first, which runs on the caller's.
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace kelvane
