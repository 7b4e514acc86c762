#include "tunnel/buffer_pool.h"

#include <vector>

namespace kelvane {
namespace {

// Enough buffers for the bursts of one thread (1 MiB); beyond that they are freed.
constexpr size_t kPoolLimit = 16;

std::vector<std::unique_ptr<char[]>>& threadPool() {
  thread_local std::vector<std::unique_ptr<char[]>> pool;
  return pool;
}

}  // namespace

CopyBuffer CopyBuffer::take() {
  auto& pool = threadPool();
  if (pool.empty()) return CopyBuffer(std::make_unique_for_overwrite<char[]>(kCopyBufferSize));
  CopyBuffer buffer(std::move(pool.back()));
  pool.pop_back();
  return buffer;
}

void CopyBuffer::giveBack() {
  if (!data_) return;
  auto& pool = threadPool();
  if (pool.size() < kPoolLimit) {
    pool.push_back(std::move(data_));
  } else {
    data_.reset();
  }
}

}  // namespace kelvane
