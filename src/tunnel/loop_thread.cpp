/*
 * Keeps one loop running across a chain of threads, each joining the one before it. A handler
 * calls handOver, the loop stops, and body starts a successor that joins the old thread before
 * restarting the loop. The mutex guards the thread handles and the finished flag.
 */
#include "tunnel/loop_thread.h"

#include <exception>
#include <utility>

#include "cli/options.h"
#include "cli/status.h"

namespace kelvane {

bool runLoop(asio::io_context& loop) {
  try {
    loop.run();
    return true;
  } catch (const std::exception& e) {
    OutputError(false, -1, optMono, "Unexpected failure in the tunnel service: %s.", e.what());
    return false;
  }
}

LoopThread::LoopThread(asio::io_context& loop, std::function<void(bool takingOver)> enter,
                       std::function<void()> leave)
    : loop_(loop), enter_(std::move(enter)), leave_(std::move(leave)) {}

void LoopThread::start() {
  // Held while current_ is assigned: body takes the same lock first, so the new thread cannot get
  // ahead of the assignment.
  std::lock_guard lock(mutex_);
  current_ = std::thread([this] { body(); });
}

void LoopThread::handOver() {
  handingOver_ = true;
  loop_.stop();
}

void LoopThread::join() {
  std::unique_lock lock(mutex_);
  finishedChanged_.wait(lock, [this] { return finished_; });
  std::thread last = std::move(current_);
  lock.unlock();
  if (last.joinable()) last.join();
}

void LoopThread::body() {
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(previous_);
  }
  const bool takingOver = previous.joinable();
  if (takingOver) {
    // Waiting here means that leave_ has finished on the old thread before enter_ runs on this
    // one.
    previous.join();
    loop_.restart();
  }
  enter_(takingOver);
  for (;;) {
    // After a throw the loop is run again without a restart, since it was not stopped by running
    // out of work.
    if (!runLoop(loop_)) continue;
    if (!handingOver_) break;
    handingOver_ = false;
    if (startSuccessor()) {
      leave_();
      return;
    }
    loop_.restart();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finishedChanged_.notify_all();
}

bool LoopThread::startSuccessor() {
  std::lock_guard lock(mutex_);
  previous_ = std::move(current_);
  try {
    current_ = std::thread([this] { body(); });
    return true;
  } catch (const std::exception&) {
    // No thread (or no memory for one): this thread goes on with the loop.
    current_ = std::move(previous_);
    return false;
  }
}

}  // namespace kelvane
