#include "tunnel/buffered_relay.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <span>
#include <utility>

#include "tunnel/copy_buffer.h"
#include "tunnel/corked_writes.h"
#include "tunnel/event_loops.h"
#include "tunnel/guards.h"
#include "tunnel/relay_ends.h"
#include "tunnel/tcp_stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

namespace {

// Bound on the retries of close_notify against a full send buffer.
constexpr int kEndAttempts = 8;

template <typename Client, typename Backend>
class BufferedRelay : public std::enable_shared_from_this<BufferedRelay<Client, Backend>>,
                      RelayEnds<BufferedRelay<Client, Backend>> {
  using Ends = RelayEnds<BufferedRelay<Client, Backend>>;
  friend Ends;
  using Ends::afterEnd;
  using Ends::fail;
  using Ends::markEnded;
  using Ends::over;
  using Ends::touch;

 public:
  BufferedRelay(Client client, Backend backend, std::unique_ptr<ClientTls> backendTls,
                ConnectionSlot slot)
      : slot_(std::move(slot)),
        backendTls_(std::move(backendTls)),
        client_(std::move(client)),
        backend_(std::move(backend)) {}

  // Both directions read at once: the client's first bytes may already wait
  // inside OpenSSL, read ahead with the handshake.
  void start() {
    this->watchFromStart();
    pump(0);
    pump(1);
  }

 private:
  struct Direction {
    CopyBuffer buffer;
    size_t start = 0;    // the first byte read and not yet written
    size_t pending = 0;  // bytes read and not yet written
    // How the last read stopped; acted on once the bytes before it are out.
    Attempt lastRead;
    int endAttempts = 0;
    // The socket this direction waits on and for what, while it waits.
    tcp::socket* waitingOn = nullptr;
    Attempt::Need waitingFor = Attempt::Need::kNothing;
    // Set when the other direction cut the wait short for a new try.
    bool woken = false;
    uint64_t moved = 0;  // bytes written to the destination
  };

  // A failed call of direction d on its destination, or else its source.
  static RelayFault fault(int d, bool onDestination, RelayFault::Action action,
                          asio::error_code error) {
    const bool onClient = (d == 0) == onDestination;
    return {onClient ? RelayFault::Side::kClient : RelayFault::Side::kBackend, action,
            static_cast<uint8_t>(d), error};
  }

  std::chrono::seconds idleTimeout() const { return kelvane::idleTimeout(slot_.tunnel().Listen); }
  asio::any_io_executor executor() { return socketOf(client_).get_executor(); }

  // Direction 0 carries the backend's bytes to the client, 1 the client's.
  template <typename F>
  void withStreams(int d, F&& f) {
    if (d == 0) {
      f(backend_, client_);
    } else {
      f(client_, backend_);
    }
  }

  void pump(int d) {
    withStreams(d, [this, d](auto& from, auto& to) { this->pumpDirection(d, from, to); });
    keepFlushing();
  }

  // Moves bytes until the source or the destination must wait, the source
  // ends, or a transfer fails.
  template <typename From, typename To>
  void pumpDirection(int d, From& from, To& to) {
    Direction& x = directions_[d];
    for (int chunk = 0; !over(); ++chunk) {
      if (chunk == kChunksPerTurn) {
        asio::post(socketOf(client_).get_executor(),
                   [self = this->shared_from_this(), d] { self->pump(d); });
        return;
      }
      {
        CorkedWrites batch(socketOf(to), writesInPieces(to, x.pending));
        while (x.pending > 0) {
          Attempt out = call(d, to, false, [&] {
            return tryWrite(to, x.buffer.bytes().subspan(x.start, x.pending));
          });
          if (out.need != Attempt::Need::kNothing) return wait(d, socketOf(to), out.need);
          if (out.error) return fail(fault(d, true, RelayFault::Action::kWrite, out.error));
          x.start += out.bytes;
          x.pending -= out.bytes;
          x.moved += out.bytes;
          touch();
        }
        // Every byte read before the source's end goes out before the end is
        // passed on, however slowly the peer reads.
        Attempt flushed = tryFlush(to);
        if (flushed.need != Attempt::Need::kNothing) return wait(d, socketOf(to), flushed.need);
        if (flushed.error) return fail(fault(d, true, RelayFault::Action::kWrite, flushed.error));
      }
      Attempt read = std::exchange(x.lastRead, Attempt{});
      if (read.need != Attempt::Need::kNothing || read.error) {
        // Between bursts the direction holds no buffer.
        x.buffer.giveBack();
        if (read.need != Attempt::Need::kNothing) return wait(d, socketOf(from), read.need);
        if (read.error == asio::error::eof || resetAfterAll(d, read.error, from)) {
          return endCleanly(d);
        }
        return fail(fault(d, false, RelayFault::Action::kRead, read.error));
      }
      if (!x.buffer.valid()) x.buffer = CopyBuffer::take();
      // TLS hands out one record per read: gather the records already read
      // from the socket, so that one write carries them all.
      const std::span<char> bytes = x.buffer.bytes();
      size_t filled = 0;
      for (;;) {
        Attempt in = call(d, from, true, [&] { return tryRead(from, bytes.subspan(filled)); });
        if (in.need != Attempt::Need::kNothing || in.error) {
          x.lastRead = in;
          break;
        }
        filled += in.bytes;
        if (filled == bytes.size() || !holdsReadBytes(from)) break;
      }
      x.start = 0;
      x.pending = filled;
      if (filled > 0) touch();
    }
  }

  // One call by direction d on `stream`. Both directions' calls on a TLS stream
  // read its socket: a call that read from it, or a read that got bytes (and
  // may have finished a renegotiation), may have taken what the other
  // direction waits for, so that one tries again rather than wait for a
  // readiness that may never come.
  template <typename Stream, typename Call>
  Attempt call(int d, Stream& stream, bool reading, Call&& attempt) {
    const uint64_t takenBefore = bytesTakenIn(stream);
    Attempt result = attempt();
    Direction& other = directions_[1 - d];
    if (other.waitingOn != &socketOf(stream)) return result;
    if (other.waitingFor == Attempt::Need::kOtherDirection && reading) {
      // Every read may have carried the handshake on, or finished it.
      other.waitingOn = nullptr;
      asio::post(socketOf(stream).get_executor(),
                 [self = this->shared_from_this(), e = 1 - d] { self->pump(e); });
    } else if (other.waitingFor == Attempt::Need::kReadable &&
               (bytesTakenIn(stream) != takenBefore || (reading && result.bytes > 0))) {
      other.woken = true;
      asio::error_code ignored;
      socketOf(stream).cancel(ignored);
    }
    return result;
  }

  void wait(int d, tcp::socket& socket, Attempt::Need need) {
    Direction& x = directions_[d];
    x.waitingOn = &socket;
    x.waitingFor = need;
    // Woken by the other direction's next read (see call), not by the socket.
    if (need == Attempt::Need::kOtherDirection) return;
    socket.async_wait(
        need == Attempt::Need::kReadable ? tcp::socket::wait_read : tcp::socket::wait_write,
        [self = this->shared_from_this(), d](const asio::error_code& ec) { self->waited(d, ec); });
  }

  void waited(int d, asio::error_code ec) {
    Direction& x = directions_[d];
    const bool onClient = x.waitingOn == &socketOf(client_);
    x.waitingOn = nullptr;
    if (std::exchange(x.woken, false) && ec == asio::error::operation_aborted) ec = {};
    if (over()) return;
    if (ec) {
      return fail({onClient ? RelayFault::Side::kClient : RelayFault::Side::kBackend,
                   RelayFault::Action::kWait, static_cast<uint8_t>(d), ec});
    }
    pump(d);
  }

  // Records that a read wrote (answers to the peer) and the socket could not
  // take wait in the stream; unless the direction that writes there is about
  // to send them, a wait of their own sends them.
  void keepFlushing() {
    if (over()) return;
    withStreams(0, [this](auto& backend, auto& client) {
      this->flushWhenWritable(0, client);
      this->flushWhenWritable(1, backend);
    });
  }

  // `writer`: the direction that writes to `stream`.
  template <typename Stream>
  void flushWhenWritable(int writer, Stream& stream) {
    bool& armed = flushing_[writer];
    if (armed || !holdsUnsentRecords(stream)) return;
    const Direction& x = directions_[writer];
    if (x.waitingOn == &socketOf(stream) && x.waitingFor == Attempt::Need::kWritable) return;
    armed = true;
    // Weak: the directions, not this wait, keep the relay going.
    socketOf(stream).async_wait(tcp::socket::wait_write, [weak = this->weak_from_this(), writer,
                                                          &stream](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->flushing_[writer] = false;
      if (self->over()) return;
      if (ec && ec != asio::error::operation_aborted) {
        return self->fail(fault(writer, true, RelayFault::Action::kWait, ec));
      }
      if (!ec) {
        if (Attempt flushed = tryFlush(stream); flushed.error) {
          return self->fail(fault(writer, true, RelayFault::Action::kWrite, flushed.error));
        }
      }
      self->keepFlushing();
    });
  }

  // A peer that closes with bytes unread (our close_notify, say) resets the
  // connection. Once everything owed to it, its end included, has gone out,
  // nothing is lost: that reset is its end of stream.
  template <typename From>
  bool resetAfterAll(int d, const asio::error_code& error, From& from) {
    return error == asio::error::connection_reset && this->passedOn(1 - d) &&
           directions_[1 - d].pending == 0 && unsentRecordBytes(from) == 0;
  }

  // Passes the end on and keeps the other direction going, under the idle bound.
  void endCleanly(int d) {
    markEnded(d);
    passEnd(d);
  }

  void passEnd(int d) {
    withStreams(d, [this, d](auto&, auto& to) {
      Attempt sent = trySendEnd(to);
      if (sent.need == Attempt::Need::kWritable && ++directions_[d].endAttempts < kEndAttempts) {
        socketOf(to).async_wait(tcp::socket::wait_write,
                                [self = this->shared_from_this(), d](const asio::error_code& ec) {
                                  if (self->over()) return;
                                  // A socket that cannot take the end lets it go no further.
                                  if (ec) return self->afterEnd(d);
                                  self->passEnd(d);
                                });
        return;
      }
      afterEnd(d);
    });
  }

  // The relay's one end: closes the backend, then the client, gives back the
  // buffers and hands the loop's place on.
  void finish(Outcome outcome, const RelayFault* fault) {
    EndDetails details;
    if (fault) {
      details.reason = describeFault(*fault, directions_[0].pending + unsentRecordBytes(client_),
                                     directions_[1].pending + unsentRecordBytes(backend_));
    }
    closeStream(backend_);
    closeStream(client_);
    for (Direction& x : directions_) {
      x.buffer.giveBack();
      x.pending = 0;
    }
    slot_.releaseAfterRelay(outcome, directions_[1].moved, directions_[0].moved, details);
  }

  // The slot and the backend's TLS settings are declared before the streams:
  // their SSL objects call into what these hold until the streams are freed.
  ConnectionSlot slot_;
  std::unique_ptr<ClientTls> backendTls_;  // null for a plain backend
  Client client_;
  Backend backend_;
  Direction directions_[2];
  // Whether a wait sends the unsent records of the stream that direction i writes to.
  bool flushing_[2] = {false, false};
};

template <typename Client, typename Backend>
void start(Client client, Backend backend, std::unique_ptr<ClientTls> backendTls,
           ConnectionSlot slot) {
  std::make_shared<BufferedRelay<Client, Backend>>(std::move(client), std::move(backend),
                                                   std::move(backendTls), std::move(slot))
      ->start();
}

}  // namespace

void startBufferedRelay(TlsStream client, tcp::socket backend, ConnectionSlot slot) {
  start(std::move(client), std::move(backend), nullptr, std::move(slot));
}

void startBufferedRelay(TlsStream client, TlsStream backend, std::unique_ptr<ClientTls> backendTls,
                        ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(backendTls), std::move(slot));
}

void startBufferedRelay(tcp::socket client, TlsStream backend,
                        std::unique_ptr<ClientTls> backendTls, ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(backendTls), std::move(slot));
}

}  // namespace kelvane
