#include "tunnel/deadline.h"

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <utility>

namespace kelvane {

struct Deadline::State {
  State(const asio::any_io_executor& executor, std::function<void()> action)
      : timer(executor), expire(std::move(action)) {}
  asio::steady_timer timer;
  std::function<void()> expire;  // emptied when the phase is over
  bool expired = false;
};

Deadline::Deadline(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> expire) {
  if (limit <= std::chrono::steady_clock::duration::zero()) return;
  state_ = std::make_shared<State>(executor, std::move(expire));
  state_->timer.expires_after(limit);
  // The handler owns the state, so it may run after the phase has ended.
  state_->timer.async_wait([state = state_](const asio::error_code& ec) {
    if (ec || !state->expire) return;
    state->expired = true;
    std::exchange(state->expire, nullptr)();
  });
}

// NOLINTNEXTLINE(bugprone-exception-escape): an epoll reactor's cancel does not fail.
Deadline::~Deadline() {
  if (!state_) return;
  state_->expire = nullptr;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_ && state_->expired; }

void TimeBudget::spend(std::chrono::steady_clock::duration took) {
  using Duration = std::chrono::steady_clock::duration;
  if (left_ == Duration::zero()) return;
  left_ = std::max(left_ - std::max(took, Duration::zero()), Duration(1));
}

}  // namespace kelvane
