#include "sys/cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace kelvane {

unsigned usableCores() {
  // The mask grows until it can hold every processor the kernel knows of.
  for (int size = 1024; size <= 1 << 20; size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const size_t bytes = CPU_ALLOC_SIZE(size);
    CPU_ZERO_S(bytes, set);
    const bool read = ::sched_getaffinity(0, bytes, set) == 0;
    const int failure = errno;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (count > 0) return static_cast<unsigned>(count);
    // EINVAL: the kernel knows of more processors than the mask holds.
    if (read || failure != EINVAL) break;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kelvane
