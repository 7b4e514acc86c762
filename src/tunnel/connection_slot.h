#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "config/records.h"
#include "observe/connection_report.h"

namespace kelvane {

class ClientSource;

// A connection's place on its loop, taken when its task starts and given back
// by one explicit release, from the relay's end or, where no relay took over,
// from the task. It holds the source (and so the TLS contexts its streams' SSL
// objects use) for as long as it lives, the connection's start and, only when
// a log line will show it, the client's address; the rest of its report comes
// with the release, so that an idle connection carries little more than the
// place. Move-only; a moved-from slot releases nothing.
class ConnectionSlot {
 public:
  // Counts the connection as accepted from `client`, on the calling loop.
  ConnectionSlot(std::shared_ptr<const ClientSource> source, const asio::ip::tcp::endpoint& client);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  // A slot dropped unreleased (its task's frame destroyed with its loop, or
  // unwound by an allocation failure) still gives its place back; it takes no
  // client and, doing no I/O here, writes no line.
  ~ConnectionSlot();

  const ClientSource& source() const { return *source_; }
  const Tunnel& tunnel() const;
  uint32_t tunnelIndex() const;

  // The client is `client` rather than the peer accepted (a PROXY header said so).
  void clientIs(const asio::ip::tcp::endpoint& client);

  // Ends a connection that never got to relay (its backend out
  // of reach, no descriptor left, a failed handshake) with `outcome`: the
  // clients queued behind it stay with the accepting loop and its back-off.
  void release(Outcome outcome, const EndDetails& details = {});

  // Ends a connection whose relay has run, with the bytes it moved each way
  // (and, for a failed relay, its reason in `details`), then takes the next client waiting on the
  // same listener, if one waits, onto this loop: under a stream of short connections each loop
  // keeps itself busy without being woken for each client.
  void releaseAfterRelay(Outcome outcome, uint64_t bytesUp, uint64_t bytesDown,
                         const EndDetails& details = {});

 private:
  // Gives the place back; reports the end only with `report` set.
  void giveBack(ConnectionReport* report, const EndDetails& details);

  // Null once moved from.
  std::shared_ptr<const ClientSource> source_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::unique_ptr<const asio::ip::tcp::endpoint> client_;  // null unless logged
  bool released_ = false;
};

}  // namespace kelvane
