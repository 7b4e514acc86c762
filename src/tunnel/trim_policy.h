#pragma once

#include <algorithm>

namespace kelvane {

// When to hand freed memory back to the system: after many connections have
// ended or pools have shrunk, but only once a look finds few ends since the
// last one. Under churn the freed memory is wanted again at once, and trimming
// it would only cost page faults and stalls of the allocator for every thread.
class TrimPolicy {
 public:
  static constexpr unsigned kEndsPerTrim = 256;
  static constexpr unsigned kQuietEnds = 64;

  // Looked at once a period with the ends counted since the last trim and
  // whether a pool shrank since then; true means trim now, and the caller
  // starts both counts again.
  bool look(unsigned endedSinceTrim, bool poolsShrank) {
    const unsigned lately = endedSinceTrim - std::min(endedSinceTrim, endedAtLastLook_);
    endedAtLastLook_ = endedSinceTrim;
    const bool worthIt = endedSinceTrim >= kEndsPerTrim || poolsShrank;
    if (!worthIt || lately >= kQuietEnds) return false;
    endedAtLastLook_ = 0;
    return true;
  }

 private:
  unsigned endedAtLastLook_ = 0;
};

}  // namespace kelvane
