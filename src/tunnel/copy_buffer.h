#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace kelvane {

// Bytes a buffered copy direction moves per write: up to four TLS records'
// payloads, gathered from what one read-ahead took in.
inline constexpr size_t kCopyBufferSize = 64 * 1024;

// A copy buffer taken from a per-thread pool only while bytes are in flight, so
// an idle connection holds none.
class CopyBuffer {
 public:
  CopyBuffer() = default;
  CopyBuffer(CopyBuffer&&) noexcept = default;
  CopyBuffer& operator=(CopyBuffer&&) noexcept = default;
  ~CopyBuffer() { giveBack(); }

  // A buffer from this thread's pool, or a new one.
  static CopyBuffer take();

  // Returns the buffer to this thread's pool (or frees it when the pool is full).
  void giveBack();

  // Frees the buffers of this thread's pool that no take needed since the
  // last call, so that memory follows the load down; returns the bytes freed.
  static size_t releaseIdle();

  std::span<char> bytes() { return {data_.get(), kCopyBufferSize}; }
  bool valid() const { return data_ != nullptr; }

 private:
  explicit CopyBuffer(std::unique_ptr<char[]> data) : data_(std::move(data)) {}
  std::unique_ptr<char[]> data_;
};

}  // namespace kelvane
