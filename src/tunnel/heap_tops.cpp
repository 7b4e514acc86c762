#include "tunnel/heap_tops.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace kelvane {
namespace {

// The bound the tops may reach under load. At a hand-back the threshold is
// none at all: a top below glibc's usual 128 KiB is still handed back, since
// the probe below may be cut from a free block lower down and never reach it.
constexpr int kBusyTopLimit = 4 * 1024 * 1024;
constexpr int kQuietTopLimit = 0;
// What a heap keeps at its top when it is trimmed: glibc's own 128 KiB while
// the loops work, so that a heap grows in steps; nothing once the load has gone.
constexpr int kBusyTopPad = 128 * 1024;

// A block that glibc frees into the thread's heap (below its 128 KiB mmap
// threshold) and large enough (64 KiB or more) that freeing it makes glibc
// look at the heap's top against the threshold in force, wherever in the heap
// the block was cut from.
constexpr size_t kProbeSize = 96 * 1024;

// The threshold is one for the process: loops lower it one at a time.
std::mutex thresholdMutex;

}  // namespace

void letHeapTopsGrowUnderLoad() {
  std::lock_guard lock(thresholdMutex);
  mallopt(M_TRIM_THRESHOLD, kBusyTopLimit);
}

void handBackHeapTop() {
  std::lock_guard lock(thresholdMutex);
  mallopt(M_TRIM_THRESHOLD, kQuietTopLimit);
  mallopt(M_TOP_PAD, 0);
  // volatile: the compiler may not drop the pair, whose free is the point.
  void* volatile probe = std::malloc(kProbeSize);
  std::free(probe);
  mallopt(M_TOP_PAD, kBusyTopPad);
  mallopt(M_TRIM_THRESHOLD, kBusyTopLimit);
}

}  // namespace kelvane
