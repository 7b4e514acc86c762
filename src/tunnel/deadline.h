#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace kelvane {

// Bounds one phase of a connection (a client's handshake) without a coroutine
// racing a timer: once `limit` has passed it runs `expire` (which closes what
// the phase waits on, so that its pending wait fails), unless destroyed
// first. A zero limit sets no deadline. Use from one event loop only.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
           std::function<void()> expire);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kelvane
