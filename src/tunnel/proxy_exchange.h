#pragma once

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <expected>
#include <optional>
#include <string>

#include "common/error.h"
#include "config/records.h"
#include "proxy/header.h"
#include "proxy/parser.h"

namespace kelvane {

// The PROXY protocol as a tunnel speaks it: a listen side's "proxy-protocol" reads the
// header its clients' balancer sends first; a connect side's writes one to the backend
// before any byte of the client's.

// The versions a listen side's "proxy-protocol" accepts, or an error naming the key.
Result<ProxyVersions> listenProxyVersions(const std::string& value);
// Checks a connect side's "proxy-protocol" and "proxy-protocol-tlvs".
Status checkConnectProxy(const TCPConnect& connect);

// Why no header could be read: the error, and whether the client closed or
// reset its connection before its first byte (a balancer's check).
struct ProxyHeaderFailure {
  Error error;
  bool goneBeforeFirstByte = false;
};

// Reads exactly the header's bytes from `socket`, leaving the client's stream after
// it untouched (a TLS ClientHello stays on the socket). A failed read, an end of
// stream before the header's end and a malformed header are failures.
asio::awaitable<std::expected<ProxyHeader, ProxyHeaderFailure>> readProxyHeader(
    asio::ip::tcp::socket& socket, ProxyVersions accept);

// The original client and the listener it reached, as the accepted socket gives them.
std::optional<ProxyAddresses> socketAddresses(asio::ip::tcp::socket& socket,
                                              const asio::ip::tcp::endpoint& peer);

// The endpoint a header's address stands for, as the log line shows clients.
asio::ip::tcp::endpoint asioEndpoint(const ProxyEndpoint& endpoint);

// The bytes a connect side with "proxy-protocol" sends first. `clientTls` is the
// listen side's TLS connection (null for a plain one): with "proxy-protocol-tlvs" its
// server name and ALPN protocol go into a version 2 header. No addresses: a v1
// "UNKNOWN" line or a v2 LOCAL header.
Result<std::string> proxyHeaderFor(const TCPConnect& connect,
                                   const std::optional<ProxyAddresses>& addresses, SSL* clientTls);

}  // namespace kelvane
