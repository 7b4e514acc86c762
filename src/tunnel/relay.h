#pragma once

#include <chrono>

namespace kelvane {

// What both relays share. After one direction has ended cleanly, the other
// may go on for as long as it keeps moving bytes; this long without any ends
// the relay.
inline constexpr std::chrono::seconds kHalfCloseIdleLimit{60};

// A busy direction yields to the loop's other connections after this many
// chunks in a row.
inline constexpr int kChunksPerTurn = 16;

}  // namespace kelvane
