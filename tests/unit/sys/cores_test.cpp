#include "sys/cores.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace kelvane {
namespace {

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs usableCores() on a thread of its own that may run only on `cpus`, so
// the test's own mask stays as it was.
unsigned usableCoresOn(const std::vector<int>& cpus) {
  unsigned seen = 0;
  std::thread probe([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    seen = usableCores();
  });
  probe.join();
  return seen;
}

TEST(UsableCoresTest, CountsTheProcessorsOfTheAffinityMask) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(usableCores(), cpus.size());
  EXPECT_EQ(usableCoresOn({cpus.back()}), 1u);
  if (cpus.size() >= 3) {
    EXPECT_EQ(usableCoresOn({cpus.front(), cpus.back()}), 2u);
    EXPECT_EQ(usableCoresOn(std::vector<int>(cpus.begin(), cpus.end() - 1)), cpus.size() - 1);
  }
}

}  // namespace
}  // namespace kelvane
