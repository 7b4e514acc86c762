#include "tunnel/connection_slot.h"

#include <utility>

#include "observe/observer.h"
#include "tunnel/client_source.h"
#include "tunnel/event_loops.h"

namespace kelvane {

ConnectionSlot::ConnectionSlot(std::shared_ptr<const ClientSource> source,
                               const asio::ip::tcp::endpoint& client)
    : source_(std::move(source)) {
  if (observe::showsClientAddress()) client_ = std::make_unique<asio::ip::tcp::endpoint>(client);
  observe::accepted(source_->tunnelIndex());
}

ConnectionSlot::~ConnectionSlot() { giveBack(nullptr, {}); }

const Tunnel& ConnectionSlot::tunnel() const { return source_->tunnel(); }

uint32_t ConnectionSlot::tunnelIndex() const { return source_->tunnelIndex(); }

void ConnectionSlot::clientIs(const asio::ip::tcp::endpoint& client) {
  if (client_) client_ = std::make_unique<asio::ip::tcp::endpoint>(client);
}

void ConnectionSlot::giveBack(ConnectionReport* report, const EndDetails& details) {
  if (!source_ || released_) return;
  released_ = true;
  source_->connectionEnded();
  EventLoops::connectionEnded();
  if (report) {
    report->tunnel = source_->tunnelIndex();
    report->started = started_;
    if (client_) report->client = *client_;
    observe::ended(*report, details);
  }
}

void ConnectionSlot::release(Outcome outcome, const EndDetails& details) {
  ConnectionReport report;
  report.outcome = outcome;
  giveBack(&report, details);
}

void ConnectionSlot::releaseAfterRelay(Outcome outcome, uint64_t bytesUp, uint64_t bytesDown,
                                       const EndDetails& details) {
  if (!source_ || released_) return;
  ConnectionReport report;
  report.outcome = outcome;
  report.bytesUp = bytesUp;
  report.bytesDown = bytesDown;
  giveBack(&report, details);
  // Out of memory, the client taken is closed again rather than thrown out of
  // the relay's handler, which would end its loop.
  try {
    source_->takeWaitingClient();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the unwinding closed the client
  }
}

}  // namespace kelvane
