#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

// How a connection ended, as its log line and its metrics name it.
enum class Outcome : uint8_t {
  kClosed,            // both directions ended (a clean end, or the half-close bound)
  kRelayFailed,       // a read or write failed while relaying (reset, broken pipe)
  kHandshakeFailed,   // the client's TLS handshake failed
  kRejectedByPolicy,  // the client-certificate policy refused the client
  kRejectedByPin,     // the client certificate's pin did not match
  kDialFailed,        // the backend could not be reached
  kHandshakeTimeout,  // the client's handshake took longer than the listen side allows
  kIdleTimeout,       // no byte either way for the listen side's idle time-out
  kDialTimeout,       // the connect side's time-out ran out while dialling
  kTurnedAway,        // the tunnel already held its maximum of connections
  // Only a listen side with "proxy-protocol" ends connections these ways.
  kBadProxyHeader,      // the client sent no valid PROXY header first, or closed before its end
  kProxyHeaderTimeout,  // the PROXY header took longer than the handshake time-out
  // The client went before its first byte (after a PROXY header, if one came) and
  // nothing was relayed: a balancer's check, not a failure.
  kProbe,
  kDrainTimeout,  // cut when a drain ran out of time
  kStopped,       // cut by a stop
};
inline constexpr size_t kOutcomeCount = static_cast<size_t>(Outcome::kStopped) + 1;
// The outcomes from here on are listed in the metrics once they have happened, so that
// the page of a configuration that never meets them stays as it was.
inline constexpr Outcome kFirstOutcomeListedOnceSeen = Outcome::kBadProxyHeader;

// Whether a connection that ended so ended as it should: its line is at the
// level of a success, every other outcome's is a warning.
bool endedNormally(Outcome outcome);

// The name in the log line's outcome= field and the metrics' outcome label.
std::string_view outcomeName(Outcome outcome);

// What is known of one connection when it ends. Kept small: it lives as long
// as the connection does.
struct ConnectionReport {
  uint32_t tunnel = 0;  // index in the configuration's tunnels
  asio::ip::tcp::endpoint client;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Outcome outcome = Outcome::kClosed;
  uint64_t bytesUp = 0;    // client to backend
  uint64_t bytesDown = 0;  // backend to client
};

// What an end adds beyond the report, filled only at the end and only where
// known: the TLS library's or the dial's reason, the peer certificate's subject.
struct EndDetails {
  std::string reason;
  std::string peerSubject;
};

}  // namespace kelvane
