#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "config/records.h"
#include "observe/connection_report.h"
#include "tunnel/relay_fault.h"

namespace kelvane {

class ClientSource;
class LiveConnections;

// A connection's place on its loop, taken when its task starts and given back
// by one explicit release, from the relay's end or, where no relay took over,
// from the task. It holds the source (and so the TLS contexts its streams' SSL
// objects use) for as long as it lives, the connection's start and, only when
// a log line will show it, the client's address; the rest of its report comes
// with the release, so that an idle connection carries little more than the
// place. While it holds its place it is listed among its loop's live
// connections, which the control side can cut. Move-only; a moved-from slot
// releases nothing. Use on its loop's thread only.
class ConnectionSlot {
 public:
  // What the stage holding the connection runs when the control side cuts it:
  // it ends the connection soon, and its release then carries `outcome`.
  using CutHook = void (*)(void* holder, Outcome outcome);

  // Counts the connection as accepted from `client`, on the calling loop. On a
  // loop whose connections are being cut, the slot comes cut already.
  ConnectionSlot(std::shared_ptr<const ClientSource> source, const asio::ip::tcp::endpoint& client);
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  // A slot dropped unreleased still gives its place back, takes no client and,
  // doing no I/O here, writes no line. On a loop's own thread that is a lost
  // exit path, told to whenDroppedUnreleased.
  ~ConnectionSlot();

  // Run for a slot dropped unreleased on a loop's thread; null: nothing. Builds
  // with KELVANE_STRICT_SLOTS (the sanitizer and debug builds) start with one
  // that writes a line and aborts, so that the tests see a lost exit path.
  // Set before the loops run only.
  static void (*whenDroppedUnreleased)();

  const ClientSource& source() const { return *source_; }
  const Tunnel& tunnel() const;
  uint32_t tunnelIndex() const;

  // The client is `client` rather than the peer accepted (a PROXY header said so).
  void clientIs(const asio::ip::tcp::endpoint& client);
  // The client has sent bytes of its own (its TLS handshake): a relay that then
  // moves nothing either way ends as closed, never as a probe.
  void clientSpoke() { clientSpoke_ = true; }

  // Sets what a cut runs from now on, replacing the hook before; a null hook
  // leaves a cut to be seen in cutOutcome() only.
  void onCut(CutHook hook, void* holder);
  // The outcome the control side cut the connection with, once it has.
  std::optional<Outcome> cutOutcome() const;

  // Ends a connection that never got to relay (its backend out
  // of reach, no descriptor left, a failed handshake) with `outcome`: the
  // clients queued behind it stay with the accepting loop and its back-off.
  void release(Outcome outcome, const EndDetails& details = {});

  // Ends a connection whose relay has run, with what it tells of its end
  // (and, for a failed relay, its reason in `details`), then takes the next
  // client waiting on the same listener, if one waits, onto this loop: under a
  // stream of short connections each loop keeps itself busy without being
  // woken for each client. A client that left on its own before the relay read
  // a byte ends as a probe, or closed after its TLS handshake.
  void releaseAfterRelay(Outcome outcome, const RelayTally& tally, const EndDetails& details = {});
  // The same for a relay that tells only its bytes: its outcome stands.
  void releaseAfterRelay(Outcome outcome, uint64_t bytesUp, uint64_t bytesDown,
                         const EndDetails& details = {}) {
    releaseAfterRelay(outcome, RelayTally{bytesUp, bytesDown}, details);
  }

 private:
  friend class LiveConnections;

  // Gives the place back; reports the end only with `report` set.
  void giveBack(ConnectionReport* report, const EndDetails& details);
  // Marks the slot cut and runs its hook, once.
  void cut(Outcome outcome);

  // Null once moved from.
  std::shared_ptr<const ClientSource> source_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<const asio::ip::tcp::endpoint> client_;  // null unless logged
  // Links of the loop's list of live connections, while the slot is in it.
  ConnectionSlot* previous_ = nullptr;
  ConnectionSlot* next_ = nullptr;
  CutHook cutHook_ = nullptr;
  void* cutHolder_ = nullptr;
  Outcome cutOutcome_ = Outcome::kClosed;
  bool cut_ = false;
  bool clientSpoke_ = false;
  bool released_ = false;
};

}  // namespace kelvane
