#include "tunnel/plain_relay.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "tunnel/copy_buffer.h"
#include "tunnel/guards.h"
#include "tunnel/pipe_pool.h"
#include "tunnel/relay_ends.h"
#include "tunnel/tcp_stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

class PlainRelay : public std::enable_shared_from_this<PlainRelay>, RelayEnds<PlainRelay> {
 public:
  PlainRelay(tcp::socket client, tcp::socket backend, ConnectionSlot slot)
      : slot_(std::move(slot)), client_(std::move(client)), backend_(std::move(backend)) {
    makeNonBlocking(client_);
    makeNonBlocking(backend_);
  }

  void start() {
    slot_.onCut([](void* relay, Outcome cut) { static_cast<PlainRelay*>(relay)->end(cut); }, this);
    this->watchFromStart();
    pump(0);
    pump(1);
  }

 private:
  // What one direction holds; an idle relay is mostly these, so they are kept
  // small (a splice chunk and a copy buffer both fit in 32 bits).
  struct Direction {
    SplicePipe pipe;
    // Used instead of a pipe when the system has no descriptor left for one,
    // so that a relay already set up keeps its bytes.
    CopyBuffer buffer;
    uint32_t bufferStart = 0;
    uint32_t inFlight = 0;
    uint64_t moved = 0;  // bytes written to the destination
  };

  // Direction 0 carries the backend's bytes to the client, 1 the client's.
  tcp::socket& source(int d) { return d == 0 ? backend_ : client_; }
  tcp::socket& destination(int d) { return d == 0 ? client_ : backend_; }

  // A failed call of direction d on its destination, or else its source.
  static RelayFault fault(int d, bool onDestination, RelayFault::Action action,
                          asio::error_code error) {
    const bool onClient = (d == 0) == onDestination;
    return {onClient ? RelayFault::Side::kClient : RelayFault::Side::kBackend, action,
            static_cast<uint8_t>(d), error};
  }
  static asio::error_code lastError() {
    if (errno == 0) return asio::error::connection_aborted;
    return {errno, asio::error::get_system_category()};
  }

  // Moves in-flight bytes on to the destination: >0 moved, 0 would block,
  // <0 failed.
  static ssize_t flush(Direction& x, tcp::socket& to, unsigned flags) {
    if (x.pipe.valid()) {
      return ::splice(x.pipe.readEnd(), nullptr, to.native_handle(), nullptr, x.inFlight, flags);
    }
    return ::send(to.native_handle(), x.buffer.bytes().data() + x.bufferStart, x.inFlight,
                  MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  static ssize_t fill(Direction& x, tcp::socket& from, unsigned flags) {
    if (x.pipe.valid()) {
      return ::splice(from.native_handle(), nullptr, x.pipe.writeEnd(), nullptr, kSpliceChunk,
                      flags);
    }
    return ::recv(from.native_handle(), x.buffer.bytes().data(), x.buffer.bytes().size(),
                  MSG_DONTWAIT);
  }

  friend class RelayEnds<PlainRelay>;

  std::chrono::seconds idleTimeout() const { return kelvane::idleTimeout(slot_.tunnel().Listen); }
  asio::any_io_executor executor() { return client_.get_executor(); }

  // Moves bytes until the source or the destination would block, the source
  // ends, or a transfer fails.
  void pump(int d) {
    Direction& x = directions_[d];
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (int chunk = 0; !over(); ++chunk) {
      if (chunk == kChunksPerTurn) {
        asio::post(client_.get_executor(), [self = shared_from_this(), d] { self->pump(d); });
        return;
      }
      while (x.inFlight > 0) {
        ssize_t out = flush(x, destination(d), kFlags);
        if (out > 0) {
          x.inFlight -= static_cast<uint32_t>(out);
          x.bufferStart += static_cast<uint32_t>(out);
          x.moved += static_cast<uint64_t>(out);
          touch();
          continue;
        }
        if (out < 0 && (errno == EAGAIN || errno == EINTR)) {
          return wait(d, destination(d), tcp::socket::wait_write);
        }
        // The pipe may hold bytes: finish() drops it.
        return fail(fault(d, true, RelayFault::Action::kWrite, lastError()));
      }
      if (!x.pipe.valid() && !x.buffer.valid()) {
        x.pipe = SplicePipe::take();
        if (!x.pipe.valid()) x.buffer = CopyBuffer::take();
      }
      ssize_t in = fill(x, source(d), kFlags);
      if (in > 0) {
        x.inFlight = static_cast<uint32_t>(in);
        x.bufferStart = 0;
        touch();
        continue;
      }
      // Between bursts the direction holds no pipe and no buffer.
      x.pipe.giveBack();
      x.buffer.giveBack();
      if (in == 0) return endCleanly(d);
      if (errno == EAGAIN || errno == EINTR) {
        return wait(d, source(d), tcp::socket::wait_read);
      }
      return fail(fault(d, false, RelayFault::Action::kRead, lastError()));
    }
  }

  // async_wait looks at the socket's state anew, so a readiness that came
  // before the wait is not missed.
  void wait(int d, tcp::socket& socket, tcp::socket::wait_type what) {
    socket.async_wait(what, [self = shared_from_this(), d, what](const asio::error_code& ec) {
      if (self->over()) return;
      if (!ec) return self->pump(d);
      self->fail(fault(d, what == tcp::socket::wait_write, RelayFault::Action::kWait, ec));
    });
  }

  // Passes the end on and keeps the other direction going, under the idle bound.
  void endCleanly(int d) {
    markEnded(d);
    asio::error_code ignored;
    destination(d).shutdown(tcp::socket::shutdown_send, ignored);
    afterEnd(d);
  }

  // The relay's one end: closes the backend, then the client, gives back what
  // the directions hold and hands the loop's place on.
  void finish(Outcome outcome, const RelayFault* fault) {
    EndDetails details;
    if (fault)
      details.reason = describeFault(*fault, directions_[0].inFlight, directions_[1].inFlight);
    RelayTally tally{directions_[1].moved, directions_[0].moved};
    tally.readNothing =
        tally.bytesUp + tally.bytesDown + directions_[0].inFlight + directions_[1].inFlight == 0;
    tally.clientLeftFirst = clientLeftFirst(fault);
    asio::error_code ignored;
    backend_.close(ignored);
    client_.close(ignored);
    for (Direction& x : directions_) {
      if (x.inFlight > 0) {
        x.pipe = SplicePipe();  // it may hold bytes, which no later relay must get
      } else {
        x.pipe.giveBack();
      }
      x.buffer.giveBack();
      x.inFlight = 0;
    }
    slot_.releaseAfterRelay(outcome, tally, details);
  }

  ConnectionSlot slot_;
  tcp::socket client_;
  tcp::socket backend_;
  Direction directions_[2];
};

}  // namespace

void startPlainRelay(tcp::socket client, tcp::socket backend, ConnectionSlot slot) {
  std::make_shared<PlainRelay>(std::move(client), std::move(backend), std::move(slot))->start();
}

}  // namespace kelvane
