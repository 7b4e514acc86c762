#pragma once

#include <asio/execution_context.hpp>
#include <cstddef>

namespace kelvane {

// The records of closed sockets that a loop's reactor keeps for reuse, taken
// out of its pool so that they can be freed. Asio itself frees them only with
// the loop.
//
// A record taken from the pool may still be named by an event that the loop
// drew from the kernel before the socket closed and has not yet handled. Such
// events are all handled before the loop next waits on the kernel, so the
// records are freed only once it has: keep them past one timer of the loop
// firing, and free them by dropping this object after that.
class SpareRecords {
 public:
  SpareRecords() = default;
  SpareRecords(SpareRecords&& other) noexcept;
  SpareRecords& operator=(SpareRecords&& other) noexcept;
  SpareRecords(const SpareRecords&) = delete;
  SpareRecords& operator=(const SpareRecords&) = delete;
  ~SpareRecords();

  // Takes every spare record of the reactor of `loop`. Safe from any thread:
  // it holds the reactor's lock for sockets coming and going.
  static SpareRecords takeFrom(asio::execution_context& loop);

  size_t count() const { return count_; }

 private:
  void* first_ = nullptr;
  size_t count_ = 0;
};

}  // namespace kelvane
