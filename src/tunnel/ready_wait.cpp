#include "tunnel/ready_wait.h"

#ifdef KELVANE_READY_WAIT

#include <asio/detail/socket_ops.hpp>

#include "tunnel/private_member.h"

namespace kelvane {

namespace {

using asio::ip::tcp;
using Reactor = asio::detail::epoll_reactor;
using Record = Reactor::descriptor_state;
using Op = asio::detail::reactor_op;
using Socket = asio::basic_socket<tcp, asio::any_io_executor>;
using SocketImpl =
    asio::detail::io_object_impl<asio::detail::reactive_socket_service<tcp>, asio::any_io_executor>;

KELVANE_PRIVATE_MEMBER(ImplOfSocket, SocketImpl Socket::*, &Socket::impl_);
KELVANE_PRIVATE_MEMBER(ReactorOfRecord, Reactor* Record::*, &Record::reactor_);
KELVANE_PRIVATE_MEMBER(FlagsOfRecord, bool (Record::*)[Reactor::max_ops],
                       &Record::try_speculative_);
KELVANE_PRIVATE_MEMBER(LockOfRecord, asio::detail::conditionally_enabled_mutex Record::*,
                       &Record::mutex_);
KELVANE_PRIVATE_MEMBER(PerformOfOp, Op::status (*Op::*)(Op*), &Op::perform_func_);

// The reactor runs this when it sees the socket ready, and, at the start of a
// wait, when it has seen it ready since. "Exhausted" makes it forget that
// readiness: the caller is about to use it up, and the next wait then lasts
// until the socket becomes ready again. async_wait's own "done" would keep it,
// and every later wait would complete at once.
Op::status readinessTaken(Op*) { return Op::done_and_exhausted; }

SocketImpl::implementation_type& implementationOf(tcp::socket& socket) {
  return (socket.*privateMember(ImplOfSocket{})).get_implementation();
}

}  // namespace

namespace ready_wait {

Reactor* reactorOf(tcp::socket& socket) {
  auto& impl = implementationOf(socket);
  if (!impl.reactor_data_) return nullptr;
  if (!(impl.state_ & asio::detail::socket_ops::non_blocking)) {
    asio::error_code ec;
    if (!asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, ec)) {
      return nullptr;
    }
  }
  return impl.reactor_data_->*privateMember(ReactorOfRecord{});
}

void start(tcp::socket& socket, Reactor& reactor, asio::socket_base::wait_type what, Op* op) {
  auto& impl = implementationOf(socket);
  op->*privateMember(PerformOfOp{}) = &readinessTaken;
  const int kind = what == asio::socket_base::wait_write   ? Reactor::write_op
                   : what == asio::socket_base::wait_error ? Reactor::except_op
                                                           : Reactor::read_op;
  reactor.start_op(kind, impl.socket_, impl.reactor_data_, op, false, true);
}

}  // namespace ready_wait

void forgetReadiness(tcp::socket& socket) {
  Record* record = implementationOf(socket).reactor_data_;
  if (!record) return;
  asio::detail::conditionally_enabled_mutex::scoped_lock lock(
      record->*privateMember(LockOfRecord{}));
  bool(&seen)[Reactor::max_ops] = record->*privateMember(FlagsOfRecord{});
  seen[Reactor::read_op] = false;
  seen[Reactor::write_op] = false;
}

}  // namespace kelvane

#else

namespace kelvane {
void forgetReadiness(asio::ip::tcp::socket&) {}
}  // namespace kelvane

#endif
