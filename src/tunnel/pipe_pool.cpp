#include "tunnel/pipe_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace kelvane {
namespace {

// Enough pipes for the bursts of one thread; beyond that they are closed.
constexpr size_t kPoolLimit = 64;

struct PipePool {
  std::vector<std::pair<int, int>> pipes;
  // Runs when the thread ends, or when a handed-over pool is dropped, so pooled descriptors are
  // closed either way.
  ~PipePool() {
    for (auto [r, w] : pipes) {
      ::close(r);
      ::close(w);
    }
  }
};

PipePool& threadPool() {
  thread_local PipePool pool;
  return pool;
}

}  // namespace

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)), writeEnd_(std::exchange(other.writeEnd_, -1)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    close();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
  }
  return *this;
}

SplicePipe::~SplicePipe() { close(); }

void SplicePipe::close() {
  if (readEnd_ >= 0) ::close(readEnd_);
  if (writeEnd_ >= 0) ::close(writeEnd_);
  readEnd_ = writeEnd_ = -1;
}

SplicePipe SplicePipe::take() {
  auto& pool = threadPool();
  if (!pool.pipes.empty()) {
    auto [r, w] = pool.pipes.back();
    pool.pipes.pop_back();
    return SplicePipe(r, w);
  }
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return SplicePipe();
  return SplicePipe(fds[0], fds[1]);
}

void SplicePipe::giveBack() {
  if (!valid()) return;
  auto& pool = threadPool();
  if (pool.pipes.size() < kPoolLimit) {
    // Setting both ends to -1 passes ownership to the pool; otherwise the destructor would close
    // descriptors that a later take hands out.
    pool.pipes.emplace_back(std::exchange(readEnd_, -1), std::exchange(writeEnd_, -1));
  } else {
    close();
  }
}

}  // namespace kelvane
