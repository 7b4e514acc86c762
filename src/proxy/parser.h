#pragma once

// Reads the PROXY protocol header at the start of a connection on a listen side that
// expects one. The engine calls parseProxyHeader on all the bytes received so far, after
// each read: "need more" says how many further bytes it may read without reading past
// the header (so a TLS listen side can leave its ClientHello on the socket); "done"
// gives the header and its length, and the bytes after it are the client's stream;
// an error is a header to refuse, and the connection is closed.
//
// Every wait is bounded: a version 1 line ends within 107 bytes, a version 2 header
// within 16 bytes plus its declared length, which may not pass `maxV2Length`.

#include <cstddef>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "proxy/header.h"

namespace kelvane {

// The header versions a listen side accepts; with kAny the first byte tells them apart.
enum class ProxyVersions { kV1, kV2, kAny };

// Room for addresses, an authority and an ALPN TLV and more, far below what a reader
// would have to hold for a 16-bit length.
inline constexpr size_t kProxyV2DefaultMaxLength = 2048;

// The header is not complete yet: at least `wanted` (>= 1) more bytes are needed, and
// that many may be read without passing its end.
struct ProxyNeedMore {
  size_t wanted = 1;
};

using ProxyParseStep = std::variant<ProxyNeedMore, ProxyHeader>;

// The header at the start of `received`, which holds everything read so far. Never looks
// past the header's end. An error's text says briefly what was wrong.
Result<ProxyParseStep> parseProxyHeader(std::string_view received, ProxyVersions accept,
                                        size_t maxV2Length = kProxyV2DefaultMaxLength);

}  // namespace kelvane
