#pragma once

#include <memory>

namespace kelvane {

class ClientSource;

// A connection's place on its loop, taken when its task starts and given back
// by one explicit release, from the relay's end or, where no relay took over,
// from the task. Holds the source (and so the TLS contexts its streams' SSL
// objects use) for as long as the slot lives. Move-only; a moved-from slot
// releases nothing.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<const ClientSource> source);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  // A slot dropped unreleased (its task's frame destroyed with its loop, or
  // unwound by an allocation failure) still gives its place back; it takes no client.
  ~ConnectionSlot();

  // Ends a connection that never got to relay (its backend out of reach, no
  // descriptor left, a failed handshake): the clients queued behind it stay
  // with the accepting loop and its back-off.
  void release();

  // Ends a connection whose relay has run, then takes the next client waiting
  // on the same listener, if one waits, onto this loop: under a stream of short
  // connections each loop keeps itself busy without being woken for each client.
  void releaseAfterRelay();

 private:
  // Null once moved from.
  std::shared_ptr<const ClientSource> source_;
  bool released_ = false;
};

}  // namespace kelvane
