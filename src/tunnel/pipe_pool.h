#pragma once

#include <cstddef>

namespace kelvane {

// A kernel pipe that carries spliced bytes from one socket to another. Taken
// from a per-thread pool only while bytes are in flight, so an idle
// connection holds none.
class SplicePipe {
 public:
  SplicePipe() = default;
  SplicePipe(SplicePipe&& other) noexcept;
  SplicePipe& operator=(SplicePipe&& other) noexcept;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();

  // An empty pipe from this thread's pool, or a new one; invalid when the
  // system has no descriptors left.
  static SplicePipe take();

  // Gives an empty pipe back to this thread's pool (or closes it when the pool
  // is full). A pipe that may still hold bytes must be dropped instead.
  void giveBack();

  bool valid() const { return readEnd_ >= 0; }
  int readEnd() const { return readEnd_; }
  int writeEnd() const { return writeEnd_; }

 private:
  SplicePipe(int readEnd, int writeEnd) : readEnd_(readEnd), writeEnd_(writeEnd) {}
  void close();

  int readEnd_ = -1;
  int writeEnd_ = -1;
};

// Bytes moved per splice call, the default capacity of a pipe.
inline constexpr size_t kSpliceChunk = 64 * 1024;

}  // namespace kelvane
