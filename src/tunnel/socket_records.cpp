#include "tunnel/socket_records.h"

#include <asio/ip/tcp.hpp>
#include <algorithm>
#include <vector>

namespace kelvane {
namespace {

// Each connection registers two sockets: the client's and the backend's.
constexpr size_t kRecordsPerConnection = 2;
// A block is half of what is reserved, within these bounds; the upper one
// keeps the descriptors held for a moment few, near a descriptor limit.
constexpr size_t kFirstBlock = 64;
constexpr size_t kLargestBlock = 256;

struct LoopRecords {
  size_t connections = 0;
  size_t reserved = 0;
};

LoopRecords& threadRecords() {
  thread_local LoopRecords records;
  return records;
}

// Registers `count` sockets at once and closes them: Asio takes what its pool
// holds and makes the rest in a row, then keeps them all for later sockets.
// Stops early when no descriptor is left; the records made so far count.
size_t makeRecords(const asio::any_io_executor& loop, size_t count) {
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    asio::ip::tcp::socket socket(loop);
    asio::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    if (ec) break;
    sockets.push_back(std::move(socket));
  }
  const size_t made = sockets.size();
  asio::error_code ignored;
  for (auto& socket : sockets) socket.close(ignored);
  return made;
}

}  // namespace

void socketRecordsConnectionStarted(const asio::any_io_executor& loop) {
  LoopRecords& records = threadRecords();
  ++records.connections;
  if (records.connections * kRecordsPerConnection <= records.reserved) return;
  const size_t block = std::clamp(records.reserved / 2, kFirstBlock, kLargestBlock);
  records.reserved += makeRecords(loop, block);
}

void socketRecordsConnectionEnded() {
  LoopRecords& records = threadRecords();
  if (records.connections > 0) --records.connections;
}

size_t socketRecordsReserved() { return threadRecords().reserved; }

}  // namespace kelvane
