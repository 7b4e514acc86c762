/*
 * Empties the free list of a loop's epoll reactor into an object that owns the records and
 * destroys them when it is dropped. takeFrom detaches the whole chain under the reactor's lock,
 * and the moves pass the chain and its count on together, so one object owns them at a time. With
 * another Asio release or reactor, takeFrom returns an empty object and there is nothing to free.
 */
#include "tunnel/spare_records.h"

#include <asio/version.hpp>
#include <utility>

#include "tunnel/private_member.h"

// Asio offers no way to free the records it pools. This reaches into the
// reactor of the Asio release it was checked against (1.22, with epoll) and
// takes nothing from any other, where the records simply stay pooled.
#if defined(__linux__) && ASIO_VERSION >= 102200 && ASIO_VERSION < 102300
#include <asio/detail/epoll_reactor.hpp>
#if defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define KELVANE_TAKES_SPARE_RECORDS 1
#endif
#endif

namespace kelvane {

#ifdef KELVANE_TAKES_SPARE_RECORDS
namespace {

using Reactor = asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using RecordPool = asio::detail::object_pool<Record>;
using ReactorMutex = asio::detail::conditionally_enabled_mutex;
using Access = asio::detail::object_pool_access;

KELVANE_PRIVATE_MEMBER(PoolOfReactor, RecordPool Reactor::*, &Reactor::registered_descriptors_);
KELVANE_PRIVATE_MEMBER(LockOfPool, ReactorMutex Reactor::*,
                       &Reactor::registered_descriptors_mutex_);
KELVANE_PRIVATE_MEMBER(FreeListOfPool, Record* RecordPool::*, &RecordPool::free_list_);

}  // namespace

SpareRecords SpareRecords::takeFrom(asio::execution_context& loop) {
  Reactor& reactor = asio::use_service<Reactor>(loop);
  SpareRecords taken;
  ReactorMutex::scoped_lock lock(reactor.*privateMember(LockOfPool{}));
  Record*& freeList = reactor.*privateMember(PoolOfReactor{}).*privateMember(FreeListOfPool{});
  // freeList is a reference into the pool, so this empties the pool itself; the reactor then
  // allocates a new record for the next socket it registers.
  taken.first_ = std::exchange(freeList, nullptr);
  for (Record* r = static_cast<Record*>(taken.first_); r; r = Access::next(r)) ++taken.count_;
  return taken;
}

SpareRecords::~SpareRecords() {
  auto* next = static_cast<Record*>(first_);
  while (next) {
    Record* record = next;
    // The link lies inside the record, so it must be read before destroy frees it.
    next = Access::next(record);
    Access::destroy(record);
  }
}

#else

SpareRecords SpareRecords::takeFrom(asio::execution_context&) { return {}; }

SpareRecords::~SpareRecords() = default;

#endif

SpareRecords::SpareRecords(SpareRecords&& other) noexcept
    : first_(std::exchange(other.first_, nullptr)), count_(std::exchange(other.count_, 0)) {}

SpareRecords& SpareRecords::operator=(SpareRecords&& other) noexcept {
  if (this != &other) {
    // The records held so far move into old and are freed when it leaves this block, so assigning
    // an empty SpareRecords frees them at once.
    SpareRecords old(std::move(*this));
    first_ = std::exchange(other.first_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

}  // namespace kelvane
