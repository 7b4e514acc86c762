#pragma once

#include <atomic>
#include <cstdint>

namespace kelvane {

// What a loop shows the others of how busy it is: whether it waits for events
// with nothing to run, how much of the recent past its thread ran, how many
// connections it holds, and when it was last given a client. Written by the
// loop's thread (see runLoop), read by any; claimed by the loop that places a
// client on it.
class LoopActivity {
 public:
  // A loop has room for one more client if, at what each of its connections
  // has cost it of late, it would still run for less than this share of the
  // time, in thousandths...
  static constexpr unsigned kRoomPermille = 750;
  // ...and if it was given no client for this long: what a new client costs
  // shows only once it has run for a while, and a burst of clients that may
  // each turn out to be a bulk transfer must spread as it comes.
  static constexpr int64_t kNewClientNs = 1'000'000;

  // On the loop's thread: before it waits, with nothing to run; after the
  // first handler that followed the wait; as a connection starts and ends.
  void aboutToWait();
  void busy() { waiting_.store(false, std::memory_order_relaxed); }
  void connectionStarted() { step(connections_, 1); }
  void connectionEnded() { step(connections_, -1); }

  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }
  unsigned connections() const { return connections_.load(std::memory_order_relaxed); }
  // `now`: the monotonic clock, in nanoseconds.
  bool hasRoom(int64_t now) const;
  // Takes the waiting loop for a client: it counts as busy until it waits
  // again, and as just given a client. False when it was not waiting.
  bool claim(int64_t now);
  // Whether the loop was given a client in the last kNewClientNs.
  bool givenLately(int64_t now) const {
    return now - lastGivenNs_.load(std::memory_order_relaxed) < kNewClientNs;
  }
  // Counts the loop as given a client at `now`.
  void given(int64_t now) { lastGivenNs_.store(now, std::memory_order_relaxed); }

  // The share of time a loop is shown to run after a stretch of `spanNs` in
  // which its thread ran for `ranNs`, having been shown to run `previous`.
  static unsigned blend(unsigned previous, int64_t ranNs, int64_t spanNs);

  // For tests: as if the loop had shown this.
  void show(bool waiting, unsigned busyPermille, unsigned connections, int64_t lastGivenNs);

 private:
  static void step(std::atomic<unsigned>& count, int by) {
    const unsigned now = count.load(std::memory_order_relaxed);
    if (by > 0 || now > 0) count.store(now + by, std::memory_order_relaxed);
  }

  std::atomic<bool> waiting_{false};
  std::atomic<unsigned> busyPermille_{0};
  std::atomic<unsigned> connections_{0};  // written by the loop's thread alone
  std::atomic<int64_t> lastGivenNs_{INT64_MIN / 2};
  // The loop thread's own: when the current stretch of measuring began, by
  // the clock and by the thread's processor time.
  int64_t stretchStartNs_ = 0;
  int64_t stretchStartCpuNs_ = 0;
};

// The monotonic clock, in nanoseconds.
int64_t monotonicNs();

}  // namespace kelvane
