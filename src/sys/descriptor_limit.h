#pragma once

#include <cstdint>

namespace kelvane {

// Raises the soft limit on open files to the hard limit, so that thousands of
// connections fit, and returns the soft limit in force afterwards (the largest
// value when it cannot be read).
uint64_t raiseDescriptorLimit();

// The descriptors this process holds open below `limit` (and below a few
// thousand: past that, the few held at start-up lie below it anyway). Needs no
// descriptor of its own, so it counts also when none is free.
uint64_t countOpenDescriptors(uint64_t limit);

// What the daemon needs of descriptors: those it holds already, a reserve for
// everything but its event loops, and what each loop holds.
struct DescriptorBudget {
  uint64_t open = 0;
  uint64_t reserve = 0;
  uint64_t perLoop = 0;

  uint64_t forLoops(unsigned loops) const { return open + reserve + perLoop * loops; }
};

// The most loops, at most `wanted`, whose descriptors fit under `limit`
// beside the budget's others; 0 when not even one does.
unsigned loopsWithin(uint64_t limit, unsigned wanted, const DescriptorBudget& budget);

}  // namespace kelvane
