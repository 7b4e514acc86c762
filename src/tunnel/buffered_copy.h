#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "tunnel/buffer_pool.h"
#include "tunnel/nothrow.h"
#include "tunnel/stream_ops.h"

namespace kelvane {

// Copies through a buffer, for directions with a TLS side. The buffer is taken
// only once the source is readable and given back before waiting again.
template <typename From, typename To>
asio::awaitable<DirectionEnd> copyStream(From& from, To& to, RelayActivity& activity) {
  // A busy direction yields to the loop's other connections now and then.
  constexpr int kChunksPerTurn = 16;
  int chunks = 0;
  for (;;) {
    const asio::error_code readable = co_await awaitReadable(from);
    if (readable) co_return DirectionEnd::kFailed;
    CopyBuffer buffer = CopyBuffer::take();
    const std::span<char> bytes = buffer.bytes();
    for (;;) {
      // TLS hands out one record per read: gather the records already read
      // from the socket, so that one write carries them all.
      size_t filled = 0;
      asio::error_code ec;
      for (;;) {
        auto [readError, n] = tryRead(from, bytes.subspan(filled));
        if (readError) {
          ec = readError;
          break;
        }
        filled += n;
        if (filled == bytes.size() || !holdsReadBytes(from)) break;
      }
      if (filled > 0) {
        activity.touch();
        const asio::error_code written = co_await writeAll(to, bytes.first(filled));
        if (written) co_return DirectionEnd::kFailed;
        activity.touch();
        if (++chunks % kChunksPerTurn == 0) {
          auto executor = co_await asio::this_coro::executor;
          co_await asio::post(executor, nothrow);
        }
      }
      if (!ec) continue;
      if (ec == asio::error::would_block) break;  // wait again, without the buffer
      if (ec == asio::error::try_again) {
        const asio::error_code writable = co_await awaitWritable(from);
        if (writable) co_return DirectionEnd::kFailed;
        continue;
      }
      if (ec == asio::error::eof) co_return DirectionEnd::kEndOfStream;
      co_return DirectionEnd::kFailed;
    }
  }
}

}  // namespace kelvane
