#include "tunnel/copy_buffer.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelvane {
namespace {

// Enough buffers for the bursts of one thread (1 MiB); beyond that they are freed.
constexpr size_t kPoolLimit = 16;

struct Pool {
  std::vector<std::unique_ptr<char[]>> buffers;
  // The fewest buffers the pool held since the last release: that many sat
  // unused the whole time.
  size_t lowWater = 0;
};

Pool& threadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

CopyBuffer CopyBuffer::take() {
  auto& pool = threadPool();
  if (pool.buffers.empty()) {
    return CopyBuffer(std::make_unique_for_overwrite<char[]>(kCopyBufferSize));
  }
  CopyBuffer buffer(std::move(pool.buffers.back()));
  pool.buffers.pop_back();
  pool.lowWater = std::min(pool.lowWater, pool.buffers.size());
  return buffer;
}

void CopyBuffer::giveBack() {
  if (!data_) return;
  auto& pool = threadPool();
  if (pool.buffers.size() < kPoolLimit) {
    pool.buffers.push_back(std::move(data_));
  } else {
    data_.reset();
  }
}

size_t CopyBuffer::releaseIdle() {
  auto& pool = threadPool();
  const size_t idle = std::min(pool.lowWater, pool.buffers.size());
  pool.buffers.resize(pool.buffers.size() - idle);
  pool.lowWater = pool.buffers.size();
  return idle * kCopyBufferSize;
}

}  // namespace kelvane
