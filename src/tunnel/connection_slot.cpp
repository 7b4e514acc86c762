#include "tunnel/connection_slot.h"

#include <utility>

#include "tunnel/client_source.h"
#include "tunnel/event_loops.h"

namespace kelvane {

ConnectionSlot::ConnectionSlot(std::shared_ptr<const ClientSource> source)
    : source_(std::move(source)) {
  if (source_) source_->connectionOpened();
}

ConnectionSlot::~ConnectionSlot() { release(); }

void ConnectionSlot::release() {
  if (!source_ || released_) return;
  released_ = true;
  source_->connectionClosed();
  EventLoops::connectionEnded();
}

void ConnectionSlot::releaseAfterRelay() {
  if (!source_ || released_) return;
  release();
  // Out of memory, the client taken is closed again rather than thrown out of
  // the relay's handler, which would end its loop.
  try {
    source_->takeWaitingClient();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the unwinding closed the client
  }
}

}  // namespace kelvane
