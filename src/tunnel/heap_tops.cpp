#include "tunnel/heap_tops.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace kelvane {
namespace {

// glibc's own threshold, and the bound the tops may reach under load.
constexpr int kQuietTopLimit = 128 * 1024;
constexpr int kBusyTopLimit = 4 * 1024 * 1024;

// A block that glibc frees into the thread's heap (below its 128 KiB mmap
// threshold) and large enough (64 KiB or more) that freeing it makes glibc
// look at the heap's top against the threshold in force.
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
  // volatile: the compiler may not drop the pair, whose free is the point.
  void* volatile probe = std::malloc(kProbeSize);
  std::free(probe);
  mallopt(M_TRIM_THRESHOLD, kBusyTopLimit);
}

}  // namespace kelvane
