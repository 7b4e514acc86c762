#pragma once

#include "net/event_loops.h"

namespace kelvane {

// Counts a connection that has ended, on the thread of its loop. Once many
// have and the ends have calmed down (see TrimPolicy), the free memory of the
// allocator's arenas is handed back to the system.
void countEndedConnection();

// The loops' housekeeping of the tunnels' memory: each loop frees its thread's
// idle copy buffers, and the first hands free memory back when it is time.
// Also sets how much free memory the allocator keeps at a heap's top.
EventLoops::Housekeeping keepMemoryInCheck();

}  // namespace kelvane
