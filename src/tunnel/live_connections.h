#pragma once

#include <functional>
#include <optional>

#include "net/event_loops.h"
#include "observe/connection_report.h"

namespace kelvane {

class ConnectionSlot;

// The connections that live on one thread's loop, in whatever stage they are
// (PROXY header, dial, handshake, relay): an intrusive list of their slots, so
// that listing one costs two pointers in its slot and no allocation. Each
// thread has its own; use it on that thread only.
class LiveConnections {
 public:
  static LiveConnections& onThisThread();

  // The slot's own calls: when it takes its place, moves and gives it back.
  void add(ConnectionSlot& slot);
  void moved(ConnectionSlot& from, ConnectionSlot& to);
  void remove(ConnectionSlot& slot);

  // Cuts every connection listed with `outcome` (each through its stage's
  // hook), and every one whose slot is made on this loop from now on.
  void cutAll(Outcome outcome);
  // The outcome slots made from now on come cut with, once cutAll has run.
  std::optional<Outcome> cutting() const { return cutting_; }

  bool empty() const { return first_ == nullptr; }
  // Runs `then` once no connection is listed: at once when none is, else when
  // the last one goes.
  void whenEmpty(std::function<void()> then);

 private:
  ConnectionSlot* first_ = nullptr;
  std::optional<Outcome> cutting_;
  std::function<void()> whenEmpty_;
};

// From any thread: cuts every connection of every loop with `outcome` (each
// ends through its stage and writes its line), then runs `done` on the first
// loop once every loop has none left. The caller bounds how long it waits.
void cutEveryConnection(EventLoops& loops, Outcome outcome, std::function<void()> done);

}  // namespace kelvane
