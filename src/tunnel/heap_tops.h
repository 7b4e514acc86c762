#pragma once

namespace kelvane {

// When the allocator hands back the free memory at the top of a thread's heap.
//
// Left to glibc, a free that leaves more than 128 KiB free at the top of a
// thread's heap hands the excess back at once. Under churn the tops of the
// loops' heaps swing across that line with every few connections, and each
// hand-back is an madvise whose TLB shoot-down interrupts every core that runs
// a loop. The loops instead let the tops grow to a few MiB while they work,
// and hand them back once the load has gone, as they do with everything else
// they free.

// Lets free memory gather at the top of every thread's heap up to a bound
// before a free hands it back. Called once, before the loops start.
void letHeapTopsGrowUnderLoad();

// Hands back the free memory at the top of the calling thread's heap, however
// little it is, the padding glibc would keep there included.
// malloc_trim does not reach the tops of thread heaps (only the main heap's),
// so each loop calls this on its own thread once the load has gone.
void handBackHeapTop();

}  // namespace kelvane
