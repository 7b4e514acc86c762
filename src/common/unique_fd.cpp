/*
 * Closes owned descriptors; release() leaves -1 behind, so a moved-from UniqueFd closes nothing
 * and ownership passes exactly once.
 */
#include "common/unique_fd.h"

#include <unistd.h>

namespace kelvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace kelvane
