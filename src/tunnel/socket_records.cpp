#include "tunnel/socket_records.h"

#include <sys/resource.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <climits>
#include <utility>
#include <vector>

#include "tunnel/spare_records.h"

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
  // A block came out short near the descriptor limit: trying again with every
  // connection would cost each one a socket opened and closed for nothing, so
  // the next try waits until the loop's connections have fallen to half of
  // what its records cover.
  bool atCeiling = false;
  // Taken out of Asio's pool at the last look; freed at the next.
  SpareRecords taken;
};

LoopRecords& threadRecords() {
  thread_local LoopRecords records;
  return records;
}

// The lowest descriptor number at which making records stops: the last
// eighth of the limit, and at least 64, stay for the connections themselves,
// so that their sockets never fail for the records' sake.
int descriptorCeiling() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX) return INT_MAX;
  const rlim_t headroom = std::max<rlim_t>(64, limit.rlim_cur / 8);
  return limit.rlim_cur > headroom ? static_cast<int>(limit.rlim_cur - headroom) : 0;
}

// Registers `count` sockets at once and closes them: Asio takes what its pool
// holds and makes the rest in a row, then keeps them all for later sockets.
// Stops early near the descriptor limit; the records made so far count.
size_t makeRecords(const asio::any_io_executor& loop, size_t count) {
  const int ceiling = descriptorCeiling();
  std::vector<asio::ip::tcp::socket> sockets;
  sockets.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    asio::ip::tcp::socket socket(loop);
    asio::error_code ec;
    socket.open(asio::ip::tcp::v4(), ec);
    // Descriptors are handed out lowest first: a high one means few are left.
    if (ec || socket.native_handle() >= ceiling) break;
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
  if (records.atCeiling || records.connections * kRecordsPerConnection <= records.reserved) {
    return;
  }
  const size_t block = std::clamp(records.reserved / 2, kFirstBlock, kLargestBlock);
  const size_t made = makeRecords(loop, block);
  records.reserved += made;
  records.atCeiling = made < block;
}

void socketRecordsConnectionEnded() {
  LoopRecords& records = threadRecords();
  if (records.connections > 0) --records.connections;
  if (records.connections * kRecordsPerConnection <= records.reserved / 2) {
    records.atCeiling = false;
  }
}

size_t socketRecordsLook(const asio::any_io_executor& loop) {
  LoopRecords& records = threadRecords();
  const size_t freed = records.taken.count();
  // A timer of the loop has fired since they were taken: no event the loop
  // drew before their sockets closed is left to handle.
  records.taken = SpareRecords();
  const size_t inUse = records.connections * kRecordsPerConnection;
  // Only once the connections have halved, so that a loop whose load merely
  // wavers keeps its records, and only a block's worth or more.
  if (inUse <= records.reserved / 2 && records.reserved - inUse >= kFirstBlock) {
    records.taken = SpareRecords::takeFrom(asio::query(loop, asio::execution::context));
    // The records in use stay; blocks are made again as connections outgrow them.
    records.reserved = inUse;
    records.atCeiling = false;
  }
  return freed;
}

HandedState socketRecordsHandOver() {
  return std::make_shared<LoopRecords>(std::exchange(threadRecords(), LoopRecords()));
}

void socketRecordsTakeOver(const HandedState& handed) {
  if (handed) threadRecords() = std::move(*std::static_pointer_cast<LoopRecords>(handed));
}

size_t socketRecordsReserved() { return threadRecords().reserved; }

}  // namespace kelvane
