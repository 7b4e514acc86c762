#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "observe/connection_report.h"
#include "tunnel/attempt.h"
#include "tunnel/copy_buffer.h"
#include "tunnel/corked_writes.h"
#include "tunnel/relay_ends.h"
#include "tunnel/relay_fault.h"
#include "tunnel/tcp_stream_ops.h"

namespace kelvane {

// The buffered relay for any two streams that offer the relay-stream calls
// (tryRead, tryWrite, trySendEnd, trySendRaggedEnd, tryFlush, holdsReadBytes, holdsUnsentRecords,
// unsentRecordBytes, inHandshake, bytesTakenIn, writesInPieces, socketOf,
// closeStream: tcp_stream_ops.h and tls_stream.h). `Owner` holds what the
// streams rely on and is told the end: idleTimeout() and
// relayEnded(outcome, tally, details). src/tunnel/README.md
// ("Readiness of the buffered relay") says how the waits work.
// Use from the loop of the streams only.
template <typename Client, typename Backend, typename Owner>
class BufferedRelay : public std::enable_shared_from_this<BufferedRelay<Client, Backend, Owner>>,
                      RelayEnds<BufferedRelay<Client, Backend, Owner>> {
  using Ends = RelayEnds<BufferedRelay<Client, Backend, Owner>>;
  friend Ends;
  using Ends::afterEnd;
  using Ends::clientLeftFirst;
  using Ends::fail;
  using Ends::markEnded;
  using Ends::over;
  using Ends::passedOn;
  using Ends::touch;

 public:
  BufferedRelay(Client client, Backend backend, Owner owner)
      : owner_(std::move(owner)), client_(std::move(client)), backend_(std::move(backend)) {}

  // Both directions read at once: the client's first bytes may already wait
  // inside OpenSSL, read ahead with the handshake.
  void start() {
    // A cut from the control side ends the relay through its one end.
    owner_.onCut([](void* relay, Outcome cut) { static_cast<BufferedRelay*>(relay)->end(cut); },
                 this);
    this->watchFromStart();
    wake();
  }

 private:
  // Where a direction stopped, and so what brings it back.
  enum class Stop : uint8_t {
    kReading,     // its source must be ready for `need`
    kWriting,     // its destination must be ready for `need`
    kHandshake,   // its destination is in a handshake, which the other direction's reads carry on
    kPassingEnd,  // the records of its end wait to go out
    kYielded,     // it gave the loop to other connections: a posted wake brings it back
    kDone,        // it has passed its end on
  };

  struct Direction {
    CopyBuffer buffer;
    uint32_t start = 0;    // the first byte read and not yet written
    uint32_t pending = 0;  // bytes read and not yet written
    // How the last read stopped; acted on once the bytes before it are out.
    Attempt lastRead;
    Stop stop = Stop::kReading;
    Attempt::Need need = Attempt::Need::kNothing;
    // Its source is in a handshake and its buffer had room: it read on while
    // bytes waited, and wants the source readable to read on.
    bool readsForHandshake = false;
    // Its source ended without a TLS close_notify: the end goes on without one.
    bool raggedEnd = false;
    uint8_t endAttempts = 0;
    uint64_t moved = 0;  // bytes written to the destination
  };

  // Direction d reads socket 1 - d and writes socket d; socket 0 is the
  // client's, 1 the backend's. Direction 0 carries the backend's bytes.
  template <typename F>
  void withStreams(int d, F&& f) {
    if (d == 0) {
      f(backend_, client_);
    } else {
      f(client_, backend_);
    }
  }
  template <typename F>
  void withStream(int s, F&& f) {
    if (s == 0) {
      f(client_);
    } else {
      f(backend_);
    }
  }

  std::chrono::steady_clock::duration idleTimeout() const { return owner_.idleTimeout(); }
  asio::any_io_executor executor() { return socketOf(client_).get_executor(); }

  static RelayFault fault(int socket, int direction, RelayFault::Action action,
                          asio::error_code error) {
    return {socket == 0 ? RelayFault::Side::kClient : RelayFault::Side::kBackend, action,
            static_cast<uint8_t>(direction), error};
  }

  // Every wake, whichever socket or post it came from, retries both
  // directions: a TLS stream's reads and writes share its socket, and a call of
  // one direction may take what the other waits for. A read may also finish
  // the handshake the other direction's write waits for; that one then goes
  // again within this wake, since no readiness would tell it.
  void wake() {
    if (over()) return;
    if (!flushRecords()) return;
    bool due[2] = {true, true};
    for (int round = 0; round < kRoundsPerWake && (due[0] || due[1]); ++round) {
      const uint64_t taken[2] = {bytesTakenIn(client_), bytesTakenIn(backend_)};
      for (int d = 0; d < 2; ++d) {
        if (!std::exchange(due[d], false)) continue;
        pump(d);
        if (over()) return;
      }
      const uint64_t after[2] = {bytesTakenIn(client_), bytesTakenIn(backend_)};
      for (int d = 0; d < 2; ++d) {
        due[d] = directions_[d].stop == Stop::kHandshake && taken[d] != after[d];
      }
    }
    if (due[0] || due[1]) {
      for (int d = 0; d < 2; ++d) {
        if (due[d]) directions_[d].stop = Stop::kYielded;
      }
    }
    arm();
  }

  // Records that a read wrote (answers to the peer, a key update) and the
  // socket could not take go out with any wake, whichever direction writes.
  bool flushRecords() {
    for (int s = 0; s < 2; ++s) {
      Attempt sent;
      withStream(s, [&sent](auto& stream) {
        if (holdsUnsentRecords(stream)) sent = tryFlush(stream);
      });
      if (sent.error) {
        fail(fault(s, s, RelayFault::Action::kWrite, sent.error));
        return false;
      }
    }
    return true;
  }

  void pump(int d) {
    Direction& x = directions_[d];
    switch (x.stop) {
      case Stop::kDone:
        return;
      case Stop::kPassingEnd:
        return passEnd(d);
      default:
        withStreams(d, [this, d](auto& from, auto& to) { this->pumpDirection(d, from, to); });
    }
  }

  // Moves bytes until the source or the destination must wait, the source
  // ends, or a transfer fails; `x.stop` then says which.
  template <typename From, typename To>
  void pumpDirection(int d, From& from, To& to) {
    Direction& x = directions_[d];
    x.readsForHandshake = false;
    for (int chunk = 0;; ++chunk) {
      if (chunk == kChunksPerTurn) {
        x.stop = Stop::kYielded;
        return;
      }
      {
        CorkedWrites batch(socketOf(to), writesInPieces(to, x.pending));
        while (x.pending > 0) {
          Attempt out = tryWrite(to, x.buffer.bytes().subspan(x.start, x.pending));
          if (out.error) return fail(fault(d, d, RelayFault::Action::kWrite, out.error));
          x.start += static_cast<uint32_t>(out.bytes);
          x.pending -= static_cast<uint32_t>(out.bytes);
          x.moved += out.bytes;
          if (out.bytes > 0) touch();
          if (out.need != Attempt::Need::kNothing) {
            // A write that waits for a read of its own stream waits for the
            // other direction, which reads it.
            stopAt(x, out.need == Attempt::Need::kReadable ? Stop::kHandshake : Stop::kWriting,
                   out.need);
            return readForHandshake(x, from);
          }
        }
        // Every byte read before the source's end goes out before the end is
        // passed on, however slowly the peer reads.
        Attempt flushed = tryFlush(to);
        if (flushed.error) return fail(fault(d, d, RelayFault::Action::kWrite, flushed.error));
        if (flushed.need != Attempt::Need::kNothing) return stopAt(x, Stop::kWriting, flushed.need);
      }
      Attempt read = std::exchange(x.lastRead, Attempt{});
      if (read.need != Attempt::Need::kNothing || read.error) {
        // Between bursts the direction holds no buffer.
        x.buffer.giveBack();
        if (read.need != Attempt::Need::kNothing) return stopAt(x, Stop::kReading, read.need);
        if (read.error == asio::error::eof || resetAfterAll(d, read.error, from)) {
          return endCleanly(d, false);
        }
        // Nothing the source sent is lost, but a TLS peer must not be told it
        // ended cleanly: a truncation stays a truncation.
        if (read.error == asio::ssl::error::stream_truncated || answersTruncation(d, read.error)) {
          return endCleanly(d, true);
        }
        return fail(fault(1 - d, d, RelayFault::Action::kRead, read.error));
      }
      if (!x.buffer.valid()) x.buffer = CopyBuffer::take();
      x.start = 0;
      x.pending = static_cast<uint32_t>(gather(x, from, x.buffer.bytes()));
      if (x.pending > 0) touch();
    }
  }

  static void stopAt(Direction& x, Stop stop, Attempt::Need need) {
    x.stop = stop;
    x.need = need;
  }

  // TLS hands out one record per read: gathers the records already read from
  // the socket into `room`, so that one write carries them all. How the reads
  // stopped is kept in `x.lastRead`.
  template <typename From>
  static size_t gather(Direction& x, From& from, std::span<char> room) {
    size_t filled = 0;
    for (;;) {
      Attempt in = tryRead(from, room.subspan(filled));
      if (in.need != Attempt::Need::kNothing || in.error) {
        x.lastRead = in;
        return filled;
      }
      filled += in.bytes;
      if (filled == room.size() || !holdsReadBytes(from)) return filled;
    }
  }

  // A source in a handshake is read on while its bytes wait, into the room
  // the buffer has left: the other direction's writes to it wait for that
  // handshake, which only its reads carry on.
  template <typename From>
  void readForHandshake(Direction& x, From& from) {
    if (!inHandshake(from) || x.lastRead.error || x.lastRead.need != Attempt::Need::kNothing) {
      // A read that stopped is taken up after the bytes before it are out;
      // the source of one that wants it readable is read again when it is.
      x.readsForHandshake = inHandshake(from) && x.lastRead.need == Attempt::Need::kReadable;
      if (x.readsForHandshake) x.lastRead = {};
      return;
    }
    const std::span<char> bytes = x.buffer.bytes();
    if (x.start > 0) {
      std::memmove(bytes.data(), bytes.data() + x.start, x.pending);
      x.start = 0;
    }
    if (x.pending == bytes.size()) return;
    x.pending += static_cast<uint32_t>(gather(x, from, bytes.subspan(x.pending)));
    if (x.lastRead.need == Attempt::Need::kReadable && x.pending < bytes.size()) {
      x.readsForHandshake = true;
      x.lastRead = {};
    }
  }

  // One read wait and one write wait per socket at most, whose interest is
  // what either direction needs of it.
  void arm() {
    bool waiting = posted_;
    for (int s = 0; s < 2; ++s) {
      const Direction& reader = directions_[1 - s];
      const Direction& writer = directions_[s];
      bool unsent = false;
      withStream(s, [&unsent](auto& stream) { unsent = holdsUnsentRecords(stream); });
      const bool read =
          (reader.stop == Stop::kReading && reader.need == Attempt::Need::kReadable) ||
          reader.readsForHandshake;
      const bool write =
          unsent || writer.stop == Stop::kPassingEnd ||
          (writer.stop == Stop::kWriting && writer.need == Attempt::Need::kWritable) ||
          (reader.stop == Stop::kReading && reader.need == Attempt::Need::kWritable);
      if (read && !reading_[s]) waitOn(s, asio::ip::tcp::socket::wait_read);
      if (write && !writing_[s]) waitOn(s, asio::ip::tcp::socket::wait_write);
      waiting = waiting || reading_[s] || writing_[s];
    }
    for (const Direction& x : directions_) {
      if (x.stop == Stop::kYielded && !posted_) {
        posted_ = true;
        waiting = true;
        asio::post(executor(), [self = this->shared_from_this()] {
          self->posted_ = false;
          self->wake();
        });
      }
    }
    // Nothing would ever wake the relay: both directions wait on handshakes
    // that no read can carry on. It ends rather than vanish without its end.
    if (!waiting) {
      const int d = directions_[0].stop == Stop::kHandshake ? 0 : 1;
      fail(fault(d, d, RelayFault::Action::kWrite, {}));
    }
  }

  void waitOn(int s, asio::ip::tcp::socket::wait_type what) {
    const bool forRead = what == asio::ip::tcp::socket::wait_read;
    (forRead ? reading_ : writing_)[s] = true;
    asio::ip::tcp::socket* socket = nullptr;
    withStream(s, [&socket](auto& stream) { socket = &socketOf(stream); });
    socket->async_wait(
        what, [self = this->shared_from_this(), s, forRead](const asio::error_code& ec) {
          (forRead ? self->reading_ : self->writing_)[s] = false;
          if (self->over()) return;
          if (ec) {
            return self->fail(fault(s, forRead ? 1 - s : s, RelayFault::Action::kWait, ec));
          }
          self->wake();
        });
  }

  // A peer that closes with bytes unread (our close_notify, say) resets the
  // connection. Once everything owed to it, its end included, has gone out,
  // nothing is lost: that reset is its end of stream.
  template <typename From>
  bool resetAfterAll(int d, const asio::error_code& error, From& from) {
    return error == asio::error::connection_reset && passedOn(1 - d) &&
           directions_[1 - d].pending == 0 && unsentRecordBytes(from) == 0;
  }

  // A TLS peer that was passed a truncation, and everything before it, may
  // abort with an alert: its answer to that end, and its own end, with
  // nothing lost, since it sent every byte before its alert.
  bool answersTruncation(int d, const asio::error_code& error) {
    const Direction& towardsSource = directions_[1 - d];
    if (!towardsSource.raggedEnd || !passedOn(1 - d) || towardsSource.pending != 0) return false;
    bool unsent = false;
    withStream(1 - d, [&unsent](auto& stream) { unsent = unsentRecordBytes(stream) != 0; });
    return !unsent && isPeerAlert(error);
  }

  // Passes the end on and keeps the other direction going, under the idle bound.
  void endCleanly(int d, bool ragged) {
    directions_[d].raggedEnd = ragged;
    markEnded(d);
    passEnd(d);
  }

  void passEnd(int d) {
    Direction& x = directions_[d];
    withStreams(d, [this, &x, d](auto&, auto& to) {
      Attempt sent = x.raggedEnd ? trySendRaggedEnd(to) : trySendEnd(to);
      // A socket that cannot take the end for long lets it go no further.
      if (sent.need == Attempt::Need::kWritable && ++x.endAttempts < kEndAttempts) {
        return stopAt(x, Stop::kPassingEnd, sent.need);
      }
      x.stop = Stop::kDone;
      afterEnd(d);
    });
  }

  // The relay's one end: closes the backend, then the client, gives back the
  // buffers and tells the owner.
  void finish(Outcome outcome, const RelayFault* fault) {
    EndDetails details;
    if (fault) {
      details.reason = describeFault(*fault, directions_[0].pending + unsentRecordBytes(client_),
                                     directions_[1].pending + unsentRecordBytes(backend_));
    }
    RelayTally tally{directions_[1].moved, directions_[0].moved};
    tally.readNothing =
        tally.bytesUp + tally.bytesDown + directions_[0].pending + directions_[1].pending == 0;
    tally.clientLeftFirst = clientLeftFirst(fault);
    closeStream(backend_);
    closeStream(client_);
    for (Direction& x : directions_) {
      x.buffer.giveBack();
      x.pending = 0;
    }
    owner_.relayEnded(outcome, tally, details);
  }

  // Bound on the retries of an end's records against a full send buffer.
  static constexpr uint8_t kEndAttempts = 8;
  // Bound on the rounds of one wake in which a read finishes a handshake that
  // the other direction's write waits for; beyond it a posted wake goes on.
  static constexpr int kRoundsPerWake = 4;

  // Before the streams: their SSL objects call into what the owner holds
  // until the streams are freed.
  Owner owner_;
  Client client_;
  Backend backend_;
  Direction directions_[2];
  // The waits pending on each socket, and the posted wake.
  bool reading_[2] = {false, false};
  bool writing_[2] = {false, false};
  bool posted_ = false;
};

}  // namespace kelvane
