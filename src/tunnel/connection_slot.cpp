#include "tunnel/connection_slot.h"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "net/event_loops.h"
#include "observe/observer.h"
#include "tunnel/client_source.h"
#include "tunnel/live_connections.h"
#include "tunnel/memory_housekeeping.h"

namespace kelvane {

ConnectionSlot::ConnectionSlot(std::shared_ptr<const ClientSource> source,
                               const asio::ip::tcp::endpoint& client)
    : source_(std::move(source)) {
  if (observe::showsClientAddress()) client_ = std::make_unique<asio::ip::tcp::endpoint>(client);
  observe::accepted(source_->tunnelIndex());
  LiveConnections& live = LiveConnections::onThisThread();
  live.add(*this);
  if (auto outcome = live.cutting()) cut(*outcome);
}

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : source_(std::move(other.source_)),
      started_(other.started_),
      client_(std::move(other.client_)),
      cutHook_(std::exchange(other.cutHook_, nullptr)),
      cutHolder_(std::exchange(other.cutHolder_, nullptr)),
      cutOutcome_(other.cutOutcome_),
      cut_(other.cut_),
      clientSpoke_(other.clientSpoke_),
      released_(other.released_) {
  if (source_ && !released_) LiveConnections::onThisThread().moved(other, *this);
}

namespace {

#ifdef KELVANE_STRICT_SLOTS
void abortOnDroppedSlot() {
  static constexpr char kLine[] = "kelvane: a connection's slot was dropped unreleased.\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  std::abort();
}
#endif

}  // namespace

#ifdef KELVANE_STRICT_SLOTS
void (*ConnectionSlot::whenDroppedUnreleased)() = &abortOnDroppedSlot;
#else
void (*ConnectionSlot::whenDroppedUnreleased)() = nullptr;
#endif

ConnectionSlot::~ConnectionSlot() {
  // Off a loop's thread the loop itself is being torn down with its frames.
  if (source_ && !released_ && whenDroppedUnreleased && EventLoops::callingLoop()) {
    whenDroppedUnreleased();
  }
  giveBack(nullptr, {});
}

const Tunnel& ConnectionSlot::tunnel() const { return source_->tunnel(); }

uint32_t ConnectionSlot::tunnelIndex() const { return source_->tunnelIndex(); }

void ConnectionSlot::clientIs(const asio::ip::tcp::endpoint& client) {
  if (client_) client_ = std::make_unique<asio::ip::tcp::endpoint>(client);
}

void ConnectionSlot::onCut(CutHook hook, void* holder) {
  cutHook_ = hook;
  cutHolder_ = holder;
}

std::optional<Outcome> ConnectionSlot::cutOutcome() const {
  if (!cut_) return std::nullopt;
  return cutOutcome_;
}

void ConnectionSlot::cut(Outcome outcome) {
  if (cut_ || released_) return;
  cut_ = true;
  cutOutcome_ = outcome;
  if (CutHook hook = std::exchange(cutHook_, nullptr))
    hook(std::exchange(cutHolder_, nullptr), outcome);
}

void ConnectionSlot::giveBack(ConnectionReport* report, const EndDetails& details) {
  if (!source_ || released_) return;
  released_ = true;
  cutHook_ = nullptr;
  source_->connectionEnded();
  countEndedConnection();
  if (report) {
    report->tunnel = source_->tunnelIndex();
    report->started = started_;
    if (client_) report->client = *client_;
    if (cut_) report->outcome = cutOutcome_;
    observe::ended(*report, details);
  }
  // Last: the last connection to go may let a cut's waiter end the process.
  LiveConnections::onThisThread().remove(*this);
}

void ConnectionSlot::release(Outcome outcome, const EndDetails& details) {
  ConnectionReport report;
  report.outcome = outcome;
  // A cut connection's stage fails on what the cut closed: that failure is not news.
  giveBack(&report, cut_ ? EndDetails{} : details);
}

void ConnectionSlot::releaseAfterRelay(Outcome outcome, const RelayTally& tally,
                                       const EndDetails& details) {
  if (!source_ || released_) return;
  ConnectionReport report;
  report.outcome = outcomeAfterRelay(outcome, tally, clientSpoke_);
  report.bytesUp = tally.bytesUp;
  report.bytesDown = tally.bytesDown;
  // A failure's reason goes only on a line that still says it failed.
  giveBack(&report, report.outcome != outcome ? EndDetails{} : details);
  // Out of memory, the client taken is closed again rather than thrown out of
  // the relay's handler, which would end its loop.
  try {
    source_->takeWaitingClient();
  } catch (...) {  // NOLINT(bugprone-empty-catch): the unwinding closed the client
  }
}

}  // namespace kelvane
