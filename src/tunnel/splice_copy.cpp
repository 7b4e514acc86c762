/*
 * Moves bytes from one socket to the other through a kernel pipe, without bringing them into user
 * memory, until the source ends or a call fails. Each round splices one chunk in and drains it
 * fully before reading again. The pipe is therefore empty whenever it is given back.
 */
#include <fcntl.h>

#include "tunnel/nothrow.h"
#include "tunnel/pipe_pool.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

using asio::ip::tcp;

asio::awaitable<DirectionEnd> copyStream(tcp::socket& from, tcp::socket& to,
                                         RelayActivity& activity) {
  asio::error_code ignored;
  from.native_non_blocking(true, ignored);
  to.native_non_blocking(true, ignored);
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  SplicePipe pipe;
  for (;;) {
    if (!pipe.valid()) {
      // Wait for bytes before taking a pipe, so an idle direction holds none.
      auto [waitError] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
      if (waitError) co_return DirectionEnd::kFailed;
      pipe = SplicePipe::take();
      if (!pipe.valid()) co_return DirectionEnd::kFailed;
    }
    ssize_t in = ::splice(from.native_handle(), nullptr, pipe.writeEnd(), nullptr, kSpliceChunk,
                          kFlags);
    if (in == 0) {
      pipe.giveBack();
      co_return DirectionEnd::kEndOfStream;
    }
    if (in < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        // Nothing was read, so the pipe goes back and the next round starts with a wait.
        pipe.giveBack();
        continue;
      }
      pipe.giveBack();
      co_return DirectionEnd::kFailed;
    }
    activity.touch();
    // A splice out may be partial: with 5000 bytes in and 3000 out, 2000 remain for the next pass.
    size_t inFlight = static_cast<size_t>(in);
    while (inFlight > 0) {
      ssize_t out = ::splice(pipe.readEnd(), nullptr, to.native_handle(), nullptr, inFlight,
                             kFlags);
      if (out > 0) {
        inFlight -= static_cast<size_t>(out);
        activity.touch();
        continue;
      }
      if (out < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The unsent bytes stay in the pipe during this wait and nothing more is read, so a slow
        // receiver holds back the sender.
        auto [waitError] = co_await to.async_wait(tcp::socket::wait_write, nothrow);
        if (!waitError) continue;
      }
      // The pipe may still hold bytes: drop it rather than pool it.
      co_return DirectionEnd::kFailed;
    }
  }
}

}  // namespace kelvane
