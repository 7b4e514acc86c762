#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace kelvane {

// One event loop per thread. A connection is placed on one loop for its whole
// life, so its handlers never hop between threads: no strand, no wake-up of
// another thread per event.
class EventLoops {
 public:
  explicit EventLoops(unsigned count);

  // The loop of the calling thread in run(): signals and start-up work go here.
  asio::io_context& first() { return *loops_.front(); }

  // The loops in turn, for spreading tunnels. Thread-safe.
  asio::io_context& next();

  // Where the next client goes: the loop holding the fewest clients among a
  // few taken in turn. The accepting loop also runs clients of its own, so
  // handing out clients evenly would leave it the busiest: its clients last
  // longer and it is passed over until the others catch up. Thread-safe.
  size_t leastBusy();
  asio::io_context& loop(size_t index) { return *loops_[index]; }
  // Counts a client handed to loop `index`, from the handing thread, before
  // the client's first handler can run there; connectionEnded() uncounts it.
  void clientHandedTo(size_t index);
  unsigned clientsOn(size_t index) const;
  // The index of the loop that the calling thread runs; none on a thread that
  // runs no loop.
  static std::optional<size_t> callingLoop();

  // Runs every loop, one thread each, the first on the calling thread. Never
  // returns: the process ends from inside a handler.
  [[noreturn]] void run();

  // Counts a connection that starts on the calling thread's loop.
  static void connectionStarted(const asio::any_io_executor& loop);

  // Counts a connection that has ended, on the thread of its loop. Once many
  // have, the memory they freed is handed back to the system (the allocator
  // would keep it in its arenas), so that the daemon's size follows what it
  // holds, not the most it held.
  static void connectionEnded();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepAlive_;
  // A timer per loop for its housekeeping (shrinking the thread's pools,
  // handing memory back). Made at start-up, it also makes Asio open the loop's
  // descriptors (epoll, eventfd, timerfd) then: opened lazily, they could fail
  // for want of descriptors under load, where the first connection reaches a loop.
  std::vector<asio::steady_timer> housekeeping_;
  std::atomic<unsigned> next_{0};
  // Clients per loop, each on a cache line of its own: written by the loop's
  // thread and by the accepting ones.
  struct alignas(64) Clients {
    std::atomic<unsigned> count{0};
  };
  std::unique_ptr<Clients[]> clients_;
};

}  // namespace kelvane
