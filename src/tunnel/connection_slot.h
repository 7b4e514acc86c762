#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

namespace kelvane {

class ClientSource;

// A connection's place on its loop, held from when its task starts until its
// relay (or the task, when no relay took over) ends. Ending gives the place
// back, and once a relay has run, the loop takes the next client waiting on
// the same listener itself, if one waits: under a stream of short
// connections each loop keeps itself busy without being woken for every
// client. A connection that never got to relay (its backend out of reach,
// no descriptor left, a failed handshake) takes none: the clients queued
// behind it stay with the accepting loop and its back-off. Move-only; a
// moved-from slot ends nothing.
class ConnectionSlot {
 public:
  ConnectionSlot(const asio::any_io_executor& loop, std::shared_ptr<const ClientSource> source);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

  // Called by the relay that takes the connection over.
  void relayStarted() { relayed_ = true; }

 private:
  // Null once moved from.
  std::shared_ptr<const ClientSource> source_;
  bool relayed_ = false;
};

}  // namespace kelvane
