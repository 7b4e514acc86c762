#include "tunnel/connection_slot.h"

#include <utility>

#include "observe/observer.h"
#include "tunnel/client_source.h"
#include "tunnel/event_loops.h"

namespace kelvane {

ConnectionSlot::ConnectionSlot(std::shared_ptr<const ClientSource> source,
                               const asio::ip::tcp::endpoint& client)
    : source_(std::move(source)) {
  report_.tunnel = source_->tunnelIndex();
  report_.client = client;
  observe::accepted(report_.tunnel);
}

ConnectionSlot::~ConnectionSlot() { giveBack(nullptr); }

const Tunnel& ConnectionSlot::tunnel() const { return source_->tunnel(); }

void ConnectionSlot::giveBack(const EndDetails* details) {
  if (!source_ || released_) return;
  released_ = true;
  source_->connectionEnded();
  EventLoops::connectionEnded();
  if (details) observe::ended(report_, *details);
}

void ConnectionSlot::release(Outcome outcome, const EndDetails& details) {
  report_.outcome = outcome;
  giveBack(&details);
}

void ConnectionSlot::releaseAfterRelay(Outcome outcome, uint64_t bytesUp, uint64_t bytesDown) {
  if (!source_ || released_) return;
  report_.bytesUp = bytesUp;
  report_.bytesDown = bytesDown;
  release(outcome);
  // Out of memory, the client taken is closed again rather than thrown out of
  // the relay's handler, which would end its loop.
  try {
    source_->takeWaitingClient();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the unwinding closed the client
  }
}

}  // namespace kelvane
