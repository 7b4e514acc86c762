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

// One time-out shared by phases that run one after another (a client's PROXY
// header, then its TLS handshake), not counting what runs between them (a
// dial): each phase may take what the phases before it left.
class TimeBudget {
 public:
  // A zero limit sets no bound.
  explicit TimeBudget(std::chrono::steady_clock::duration limit) : left_(limit) {}

  // The limit of the next phase's Deadline: zero (none) without a bound, and
  // never zero with one, so that a phase after a spent budget ends at once.
  std::chrono::steady_clock::duration left() const { return left_; }

  // A phase took `took`.
  void spend(std::chrono::steady_clock::duration took);

 private:
  std::chrono::steady_clock::duration left_;
};

}  // namespace kelvane
