#include "tunnel/buffered_relay.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <span>
#include <utility>

#include "tunnel/buffer_pool.h"
#include "tunnel/corked_writes.h"
#include "tunnel/event_loops.h"
#include "tunnel/ready_wait.h"
#include "tunnel/relay.h"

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
  using Ends::failed;
  using Ends::markEnded;
  using Ends::resume;
  using Ends::touch;

 public:
  BufferedRelay(Client client, Backend backend, std::shared_ptr<void> keepAlive,
                ConnectionSlot slot)
      : Ends(socketOf(client).get_executor()),
        slot_(std::move(slot)),
        keepAlive_(std::move(keepAlive)),
        client_(std::move(client)),
        backend_(std::move(backend)) {
    slot_.relayStarted();
    // Both directions try their source before they wait.
    forgetReadiness(socketOf(client_));
    forgetReadiness(socketOf(backend_));
  }

  ~BufferedRelay() { closeBoth(); }

  // Both directions read at once: the client's first bytes may already wait
  // inside OpenSSL, read ahead with the handshake.
  void start() {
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
  };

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
  }

  // Moves bytes until the source or the destination must wait, the source
  // ends, or a transfer fails.
  template <typename From, typename To>
  void pumpDirection(int d, From& from, To& to) {
    Direction& x = directions_[d];
    for (int chunk = 0; !failed(); ++chunk) {
      if (chunk == kChunksPerTurn) {
        asio::post(socketOf(client_).get_executor(),
                   [self = this->shared_from_this(), d] { self->resume(d, {}); });
        return;
      }
      {
        CorkedWrites batch(socketOf(to), writesInPieces(to, x.pending));
        while (x.pending > 0) {
          Attempt out = tryWrite(to, x.buffer.bytes().subspan(x.start, x.pending));
          if (out.need != Attempt::Need::kNothing) return wait(d, socketOf(to), out.need);
          if (out.error) return fail();
          x.start += out.bytes;
          x.pending -= out.bytes;
          touch();
        }
      }
      Attempt read = std::exchange(x.lastRead, Attempt{});
      if (read.need != Attempt::Need::kNothing || read.error) {
        // Between bursts the direction holds no buffer.
        x.buffer.giveBack();
        if (read.need != Attempt::Need::kNothing) return wait(d, socketOf(from), read.need);
        if (read.error == asio::error::eof) return endCleanly(d);
        return fail();
      }
      if (!x.buffer.valid()) x.buffer = CopyBuffer::take();
      // TLS hands out one record per read: gather the records already read
      // from the socket, so that one write carries them all.
      const std::span<char> bytes = x.buffer.bytes();
      size_t filled = 0;
      for (;;) {
        Attempt in = tryRead(from, bytes.subspan(filled));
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

  void wait(int d, tcp::socket& socket, Attempt::Need need) {
    waitUntilReady(
        socket, need == Attempt::Need::kReadable ? tcp::socket::wait_read : tcp::socket::wait_write,
        [self = this->shared_from_this(), d](const asio::error_code& ec) { self->resume(d, ec); });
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
        waitUntilReady(socketOf(to), tcp::socket::wait_write,
                       [self = this->shared_from_this(), d](const asio::error_code& ec) {
                         if (self->failed()) return;
                         // A socket that cannot take the end lets it go no further.
                         if (ec) return self->afterEnd(d);
                         self->passEnd(d);
                       });
        return;
      }
      afterEnd(d);
    });
  }

  void closeBoth() {
    closeStream(backend_);
    closeStream(client_);
  }

  // Declared first, so that it ends the connection once everything else is
  // closed and given back.
  ConnectionSlot slot_;
  // Declared before the streams, so that it goes after the TLS objects that
  // may refer to it.
  std::shared_ptr<void> keepAlive_;
  Client client_;
  Backend backend_;
  Direction directions_[2];
};

template <typename Client, typename Backend>
void start(Client client, Backend backend, std::shared_ptr<void> keepAlive, ConnectionSlot slot) {
  std::make_shared<BufferedRelay<Client, Backend>>(std::move(client), std::move(backend),
                                                   std::move(keepAlive), std::move(slot))
      ->start();
}

}  // namespace

void startBufferedRelay(TlsStream client, tcp::socket backend, std::shared_ptr<void> keepAlive,
                        ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(keepAlive), std::move(slot));
}

void startBufferedRelay(TlsStream client, TlsStream backend, std::shared_ptr<void> keepAlive,
                        ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(keepAlive), std::move(slot));
}

void startBufferedRelay(tcp::socket client, TlsStream backend, std::shared_ptr<void> keepAlive,
                        ConnectionSlot slot) {
  start(std::move(client), std::move(backend), std::move(keepAlive), std::move(slot));
}

}  // namespace kelvane
