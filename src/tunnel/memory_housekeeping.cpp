#include "tunnel/memory_housekeeping.h"

#include <malloc.h>

#include <atomic>

#include "tunnel/copy_buffer.h"
#include "tunnel/trim_policy.h"

namespace kelvane {
namespace {

// Connections ended, and whether a pool freed buffers, since memory was last
// handed back.
std::atomic<unsigned> endedSinceTrim{0};
std::atomic<bool> poolsShrankSinceTrim{false};

// Free memory that a free leaves at a heap's top (glibc's own bound: 128 KiB).
// Under churn the tops swing across glibc's line, and each hand-back is an
// madvise that interrupts every core running a loop; quiet times trim instead.
constexpr int kHeapTopKept = 4 * 1024 * 1024;

bool timeToTrim() {
  static TrimPolicy policy;  // used by the first loop only
  if (!policy.look(endedSinceTrim.load(std::memory_order_relaxed),
                   poolsShrankSinceTrim.load(std::memory_order_relaxed))) {
    return false;
  }
  endedSinceTrim.store(0, std::memory_order_relaxed);
  poolsShrankSinceTrim.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace

void countEndedConnection() { endedSinceTrim.fetch_add(1, std::memory_order_relaxed); }

EventLoops::Housekeeping keepMemoryInCheck() {
  mallopt(M_TRIM_THRESHOLD, kHeapTopKept);
  return [](size_t loop) {
    // Each loop frees its own thread's idle copy buffers; the first also
    // hands free memory back for the whole process.
    if (CopyBuffer::releaseIdle() > 0) {
      poolsShrankSinceTrim.store(true, std::memory_order_relaxed);
    }
    if (loop == 0 && timeToTrim()) malloc_trim(0);
  };
}

}  // namespace kelvane
