#pragma once

namespace kelvane {

// The number of processors this process may run on: those of its affinity
// mask (taskset, a cpuset), not every processor of the machine. One event loop
// per usable core; more threads than that only take turns on the same cores.
unsigned usableCores();

}  // namespace kelvane
