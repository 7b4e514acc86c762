#include "tunnel/idle_watch.h"

#include <asio/steady_timer.hpp>
#include <memory>

namespace kelvane {

// The watches of one thread and the timer that looks through them. The timer
// lives only while its wait is pending (its handler owns it), so a loop torn
// down with watches left leaves nothing behind that points at it, and the
// next watch on this thread starts a timer on its own loop.
class IdleSweep {
 public:
  static IdleSweep& ofThisThread() {
    thread_local IdleSweep sweep;
    return sweep;
  }

  void add(IdleWatch& watch, const asio::any_io_executor& executor) {
    watch.previous_ = nullptr;
    watch.next_ = head_;
    if (head_) head_->previous_ = &watch;
    head_ = &watch;
    if (timer_.expired()) arm(executor);
  }

  void remove(IdleWatch& watch) {
    if (watch.previous_) {
      watch.previous_->next_ = watch.next_;
    } else {
      head_ = watch.next_;
    }
    if (watch.next_) watch.next_->previous_ = watch.previous_;
    watch.previous_ = watch.next_ = nullptr;
  }

 private:
  void arm(const asio::any_io_executor& executor) {
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer_ = timer;
    wait(std::move(timer));
  }

  void wait(std::shared_ptr<asio::steady_timer> timer) {
    timer->expires_after(kIdleSweepPeriod);
    asio::steady_timer& waiting = *timer;
    waiting.async_wait([this, timer = std::move(timer)](const asio::error_code& ec) mutable {
      if (ec) return;
      sweep();
      // With nothing left to watch the timer goes; the next watch makes one.
      if (head_) wait(std::move(timer));
    });
  }

  void sweep() {
    const IdleWatch::Clock::time_point now = IdleWatch::Clock::now();
    for (IdleWatch* watch = head_; watch;) {
      IdleWatch* next = watch->next_;
      if (now - watch->last_ >= std::chrono::milliseconds(watch->limitMs_)) {
        watch->stop();
        watch->expired_(*watch);
      }
      watch = next;
    }
  }

  IdleWatch* head_ = nullptr;
  std::weak_ptr<asio::steady_timer> timer_;
};

void IdleWatch::watch(const asio::any_io_executor& executor, Clock::duration limit) {
  limitMs_ =
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (watching_) return;
  watching_ = true;
  IdleSweep::ofThisThread().add(*this, executor);
}

void IdleWatch::stop() {
  if (!watching_) return;
  watching_ = false;
  IdleSweep::ofThisThread().remove(*this);
}

}  // namespace kelvane
