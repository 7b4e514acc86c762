#include "tunnel/event_loops.h"

#include <malloc.h>

#include <asio/post.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "tunnel/buffer_pool.h"
#include "tunnel/heap_tops.h"
#include "tunnel/loop_thread.h"
#include "tunnel/pipe_pool.h"
#include "tunnel/socket_records.h"
#include "tunnel/trim_policy.h"

namespace kelvane {
namespace {

[[noreturn]] void runForEver(asio::io_context& loop) {
  for (;;) runLoop(loop);
}

// The loop that this thread runs, if it runs one.
thread_local std::optional<size_t> thisLoop;

// Connections ended, and whether a pool freed buffers, since memory was last
// handed back.
std::atomic<unsigned> endedSinceTrim{0};
std::atomic<bool> poolsShrankSinceTrim{false};
// Counts the trims; each loop hands back its own heap's top once per trim.
std::atomic<unsigned> trimCount{0};
thread_local unsigned trimsSeen = 0;
// After a trim every loop with a thread of its own moves to a fresh one, and
// each old thread frees its cache as it ends. The last loop to move hands
// those pages back for all of them, in one more trim.
std::atomic<int> movesDue{0};
// The loops with threads of their own, for the trimming loop to tell them at
// once rather than at their next tick. Set before the loops start.
std::vector<std::pair<asio::io_context*, LoopThread*>> loopsThatMove;
constexpr std::chrono::seconds kHousekeepingInterval{1};

bool timeToTrim() {
  static TrimPolicy policy;  // used by the trimming loop only
  if (!policy.look(endedSinceTrim.load(std::memory_order_relaxed),
                   poolsShrankSinceTrim.load(std::memory_order_relaxed))) {
    return false;
  }
  endedSinceTrim.store(0, std::memory_order_relaxed);
  poolsShrankSinceTrim.store(false, std::memory_order_relaxed);
  return true;
}

// On a loop's thread, once per trim: hands back the top of the thread's heap,
// then moves a loop with a `thread` of its own to a fresh one.
void handBackAfterTrim(LoopThread* thread) {
  const unsigned count = trimCount.load(std::memory_order_acquire);
  if (count == trimsSeen) return;
  trimsSeen = count;
  handBackHeapTop();
  if (thread) thread->handOver();
}

// Runs on the loop of `timer`, whose thread's pools it shrinks; the loop that
// `trims` also hands free memory back for the whole process.
void keepHouse(asio::steady_timer& timer, bool trims, LoopThread* thread) {
  timer.expires_after(kHousekeepingInterval);
  timer.async_wait([&timer, trims, thread](const asio::error_code& ec) {
    if (ec) return;
    const size_t freedRecords = socketRecordsLook(timer.get_executor());
    if (CopyBuffer::releaseIdle() > 0 || freedRecords > 0) {
      poolsShrankSinceTrim.store(true, std::memory_order_relaxed);
    }
    if (trims && timeToTrim()) {
      malloc_trim(0);
      movesDue.store(static_cast<int>(loopsThatMove.size()), std::memory_order_relaxed);
      trimCount.fetch_add(1, std::memory_order_release);  // after movesDue
      for (auto [loop, loopThread] : loopsThatMove) {
        asio::post(*loop, [loopThread] { handBackAfterTrim(loopThread); });
      }
    }
    // Every loop looks at its tick as well: the first loop, which is not told,
    // hands its heap top back here.
    handBackAfterTrim(thread);
    keepHouse(timer, trims, thread);
  });
}

}  // namespace

void EventLoops::connectionStarted(const asio::any_io_executor& loop) {
  socketRecordsConnectionStarted(loop);
}

void EventLoops::connectionEnded() {
  socketRecordsConnectionEnded();
  endedSinceTrim.fetch_add(1, std::memory_order_relaxed);
}

EventLoops::EventLoops(unsigned count) {
  if (count == 0) count = 1;
  // Asio has no error_code form for the descriptors that a loop's services
  // open: its constructors throw, and this is where that ends.
  try {
    for (unsigned i = 0; i < count; ++i) addLoop(i);
  } catch (const std::exception& e) {
    status_ = fail(Error(e.what()));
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

EventLoops::~EventLoops() = default;

asio::io_context& EventLoops::next() { return *loops_[inTurn()]; }

size_t EventLoops::inTurn() {
  return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
}

std::optional<size_t> EventLoops::callingLoop() { return thisLoop; }

Status EventLoops::start() {
  letHeapTopsGrowUnderLoad();
  keepHouse(housekeeping_[0], true, nullptr);
  try {
    for (size_t i = 1; i < loops_.size(); ++i) startThread(i);
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
  return {};
}

void EventLoops::run() { runForEver(first()); }

void EventLoops::startThread(size_t index) {
  // What the loop's thread holds of its own, for the thread that takes over.
  struct Handed {
    HandedState records, buffers, pipes;
    unsigned trimsSeen = 0;
  };
  auto handed = std::make_shared<Handed>();
  auto enter = [index, handed](bool takingOver) {
    thisLoop = index;
    trimsSeen = handed->trimsSeen;
    socketRecordsTakeOver(std::exchange(handed->records, nullptr));
    CopyBuffer::takeOverPool(std::exchange(handed->buffers, nullptr));
    SplicePipe::takeOverPool(std::exchange(handed->pipes, nullptr));
    if (takingOver && movesDue.fetch_sub(1, std::memory_order_relaxed) == 1) malloc_trim(0);
  };
  auto leave = [handed] {
    handed->records = socketRecordsHandOver();
    handed->buffers = CopyBuffer::handOverPool();
    handed->pipes = SplicePipe::handOverPool();
    handed->trimsSeen = trimsSeen;
  };
  threads_.push_back(std::make_unique<LoopThread>(*loops_[index], enter, leave));
  loopsThatMove.emplace_back(loops_[index].get(), threads_.back().get());
  keepHouse(housekeeping_[index], false, threads_.back().get());
  threads_.back()->start();
}

}  // namespace kelvane
