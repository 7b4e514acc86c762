#pragma once

#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvane {

// Runs `loop` until it stops or runs out of work. Every operation on the data
// path reports errors as values; anything thrown still (memory exhaustion) is
// reported and ends only the handler that threw: then this returns false.
bool runLoop(asio::io_context& loop);

// Runs a loop on a thread of its own, and moves it to a fresh thread when the
// loop asks.
//
// glibc gives every thread a cache of freed blocks (up to seven of each small
// size) that it keeps until the thread ends, and offers no call to empty it.
// After a load, the blocks that a loop freed last stay there, scattered over
// the heaps, and each keeps a page resident. Moving the loop to a fresh thread
// at a quiet time frees them. The fresh thread starts once the old one has
// ended, so that it takes over the heap the old one leaves rather than a new one.
class LoopThread {
 public:
  // `enter` runs on each thread of the loop before the loop does, told
  // whether the thread takes the loop over from another; `leave` runs on a
  // thread that hands the loop over, after its last handler.
  LoopThread(asio::io_context& loop, std::function<void(bool takingOver)> enter,
             std::function<void()> leave);
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  void start();

  // From a handler of the loop, on its thread: the loop stops once the
  // handler returns, and a fresh thread goes on running it. If no thread can
  // be made, this one goes on.
  void handOver();

  // After start(): waits until the loop has run out of work and its last
  // thread has ended. The daemon's loops never run out; tests' loops do.
  void join();

 private:
  void body();
  bool startSuccessor();

  asio::io_context& loop_;
  std::function<void(bool)> enter_;
  std::function<void()> leave_;
  bool handingOver_ = false;  // only ever touched by the loop's thread

  std::mutex mutex_;
  std::thread current_;
  std::thread previous_;  // the thread that a fresh one waits for
  bool finished_ = false;
  std::condition_variable finishedChanged_;
};

}  // namespace kelvane
