#include "tunnel/connection_slot.h"

#include "tunnel/client_source.h"
#include "tunnel/event_loops.h"

namespace kelvane {

ConnectionSlot::ConnectionSlot(const asio::any_io_executor& loop,
                               std::shared_ptr<const ClientSource> source)
    : source_(std::move(source)) {
  EventLoops::connectionStarted(loop);
}

ConnectionSlot::~ConnectionSlot() {
  if (!source_) return;
  EventLoops::connectionEnded();
  if (!relayed_) return;
  // Out of memory, the client taken is closed again rather than thrown out
  // of a destructor, which would end the process.
  try {
    source_->takeWaitingClient();
  } catch (...) {
  }
}

}  // namespace kelvane
