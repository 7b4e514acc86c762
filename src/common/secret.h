#pragma once

#include <string>

namespace kelvane {

// Overwrites every byte the string owns (up to its capacity) and empties it, so
// that a pass phrase or key material does not linger in freed memory. Only bytes
// the string holds now are reached: grow such strings with a reserve up front.
void wipeString(std::string& secret);

// Wipes the string it watches when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipeString(secret_); }

 private:
  std::string& secret_;
};

}  // namespace kelvane
