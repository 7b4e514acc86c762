#pragma once

#include <memory>

namespace kelvane {

// What a loop's thread keeps for its loop (a pool, counts), as the thread
// hands it to the one that takes the loop over (see LoopThread). Only the
// kind of state that made it reads it.
using HandedState = std::shared_ptr<void>;

}  // namespace kelvane
