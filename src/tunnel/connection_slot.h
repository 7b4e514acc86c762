#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

namespace kelvane {

class ClientSource;

// A connection's place on its loop, held from when its task starts until its
// relay (or the task, when no relay took over) ends. Ending gives the place
// back, and the loop takes the next client waiting on the same listener
// itself, if one waits: under a stream of short connections each loop keeps
// itself busy without being woken for every client. Move-only; a moved-from
// slot ends nothing.
class ConnectionSlot {
 public:
  ConnectionSlot(const asio::any_io_executor& loop, std::shared_ptr<const ClientSource> source);
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot();

 private:
  // Null once moved from.
  std::shared_ptr<const ClientSource> source_;
};

}  // namespace kelvane
