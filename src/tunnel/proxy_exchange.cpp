#include "tunnel/proxy_exchange.h"

#include <asio/buffer.hpp>
#include <variant>

#include "net/nothrow.h"
#include "proxy/encoder.h"

namespace kelvane {

using asio::ip::tcp;

Result<ProxyVersions> listenProxyVersions(const std::string& value) {
  if (value == "v1") return ProxyVersions::kV1;
  if (value == "v2") return ProxyVersions::kV2;
  if (value == "any") return ProxyVersions::kAny;
  return fail("listen proxy-protocol is \"" + value + "\", not \"v1\", \"v2\" or \"any\"");
}

Status checkConnectProxy(const TCPConnect& connect) {
  if (connect.ProxyProtocol.has_value() && *connect.ProxyProtocol != "v1" &&
      *connect.ProxyProtocol != "v2") {
    return fail("connect proxy-protocol is \"" + *connect.ProxyProtocol +
                "\", not \"v1\" or \"v2\"");
  }
  // Only a version 2 header has room for them; a v1 backend would never see them.
  if (connect.ProxyProtocolTlvs.value_or(false) && connect.ProxyProtocol.value_or("") != "v2") {
    return fail("connect proxy-protocol-tlvs needs proxy-protocol \"v2\"");
  }
  return {};
}

asio::awaitable<std::expected<ProxyHeader, ProxyHeaderFailure>> readProxyHeader(
    tcp::socket& socket, ProxyVersions accept) {
  using Failed = std::unexpected<ProxyHeaderFailure>;
  std::string received;
  for (;;) {
    auto step = parseProxyHeader(received, accept);
    if (!step) co_return Failed(ProxyHeaderFailure{step.error()});
    if (auto* header = std::get_if<ProxyHeader>(&*step)) co_return std::move(*header);
    // The parser bounds the whole header, so `received` stays within its bound.
    const size_t wanted = std::get<ProxyNeedMore>(*step).wanted;
    const size_t had = received.size();
    received.resize(had + wanted);
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(received.data() + had, wanted), nothrow);
    received.resize(had + n);
    const bool gone = had == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
    if (ec == asio::error::eof) {
      co_return Failed(ProxyHeaderFailure{
          Error("PROXY header: the client closed after " + std::to_string(had) + " bytes"), gone});
    }
    if (ec) {
      co_return Failed(
          ProxyHeaderFailure{Error("PROXY header: read: " + ec.message(), ec.value()), gone});
    }
  }
}

std::optional<ProxyAddresses> socketAddresses(tcp::socket& socket, const tcp::endpoint& peer) {
  asio::error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  auto source = endpointFromSockaddr(peer.data(), peer.size());
  auto destination = endpointFromSockaddr(local.data(), local.size());
  if (!source || !destination) return std::nullopt;
  return ProxyAddresses{*source, *destination};
}

tcp::endpoint asioEndpoint(const ProxyEndpoint& endpoint) {
  if (endpoint.family == ProxyEndpoint::Family::kIpv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(endpoint.address.begin(), bytes.size(), bytes.begin());
    return {asio::ip::address_v4(bytes), endpoint.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(endpoint.address.begin(), bytes.size(), bytes.begin());
  return {asio::ip::address_v6(bytes), endpoint.port};
}

Result<std::string> proxyHeaderFor(const TCPConnect& connect,
                                   const std::optional<ProxyAddresses>& addresses, SSL* clientTls) {
  if (*connect.ProxyProtocol == "v1") return encodeProxyV1(addresses);
  ProxyTlvOptions tlvs;
  if (clientTls && connect.ProxyProtocolTlvs.value_or(false)) {
    if (const char* name = SSL_get_servername(clientTls, TLSEXT_NAMETYPE_host_name)) {
      tlvs.authority = name;
    }
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(clientTls, &alpn, &alpnLength);
    if (alpn) tlvs.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  }
  return encodeProxyV2(addresses, tlvs);
}

}  // namespace kelvane
