#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/files.h"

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

// Overwrites `bytes` bytes at `data`, in a way the compiler keeps.
void wipeBytes(void* data, size_t bytes);

// Reads a whole file that may hold keys or pass phrases straight into the
// string it returns: no buffer on the way, and every buffer the string
// outgrows wiped before it is freed. Fails beyond `maxBytes`.
Result<std::string> readSecretFile(const std::string& path, size_t maxBytes = kMaxFileBytes);

// An allocator that wipes memory before giving it back, for containers that
// hold secrets while they grow (a parser's token buffer, say).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    wipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kelvane
