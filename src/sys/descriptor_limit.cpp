#include "sys/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace kelvane {
namespace {

// Where counting stops: descriptors are handed out lowest first, and at
// start-up the daemon holds a handful.
constexpr uint64_t kCountCeiling = 4096;

}  // namespace

uint64_t raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<uint64_t>::max();
  if (limit.rlim_cur < limit.rlim_max) {
    const struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return raised.rlim_cur;
  }
  return limit.rlim_cur;
}

uint64_t countOpenDescriptors(uint64_t limit) {
  const int end = static_cast<int>(std::min(limit, kCountCeiling));
  uint64_t open = 0;
  for (int fd = 0; fd < end; ++fd) open += ::fcntl(fd, F_GETFD) != -1;
  return open;
}

unsigned loopsWithin(uint64_t limit, unsigned wanted, const DescriptorBudget& budget) {
  if (limit < budget.forLoops(1)) return 0;
  if (budget.perLoop == 0) return wanted;
  const uint64_t fit = (limit - budget.forLoops(0)) / budget.perLoop;
  return static_cast<unsigned>(std::min<uint64_t>(wanted, fit));
}

}  // namespace kelvane
