/*
 * Gives each connection outcome its fixed name for the log and tells normal ends from the others.
 */
#include "observe/connection_report.h"

namespace kelvane {

// The switch has no default, so a compiler can warn when a new outcome lacks a name. A value
// outside the enumeration falls through to "closed".
std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kClosed:
      return "closed";
    case Outcome::kRelayFailed:
      return "relay-failed";
    case Outcome::kHandshakeFailed:
      return "handshake-failed";
    case Outcome::kRejectedByPolicy:
      return "rejected-by-policy";
    case Outcome::kRejectedByPin:
      return "rejected-by-pin";
    case Outcome::kDialFailed:
      return "dial-failed";
    case Outcome::kHandshakeTimeout:
      return "handshake-timeout";
    case Outcome::kIdleTimeout:
      return "idle-timeout";
    case Outcome::kDialTimeout:
      return "dial-timeout";
    case Outcome::kTurnedAway:
      return "turned-away";
    case Outcome::kBadProxyHeader:
      return "bad-proxy-header";
    case Outcome::kProxyHeaderTimeout:
      return "proxy-header-timeout";
    case Outcome::kProbe:
      return "probe";
    case Outcome::kDrainTimeout:
      return "drain-timeout";
    case Outcome::kStopped:
      return "stopped";
  }
  return "closed";
}

// A new outcome counts as not normal until it is added here, and formatConnectionLine then logs it
// with code -1.
bool endedNormally(Outcome outcome) {
  return outcome == Outcome::kClosed || outcome == Outcome::kProbe;
}

}  // namespace kelvane
