#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// A list that JSON may leave absent (null) as well as empty.
template <typename T>
using OptionalList = std::optional<std::vector<T>>;

// A setting added beyond the first set of keys: absent unless the file sets
// it, and written (shown, handed off) only then, so that a file without it
// reads and writes exactly as before. Integers are kept within [Min, Max].
template <typename T>
struct Extension {
  std::optional<T> value;
  bool has_value() const { return value.has_value(); }
  const T& operator*() const { return *value; }
  T value_or(T fallback) const { return value.value_or(std::move(fallback)); }
  bool operator==(const Extension&) const = default;
};

template <int32_t Min, int32_t Max>
struct BoundedInt {
  static constexpr int32_t kMin = Min;
  static constexpr int32_t kMax = Max;
  std::optional<int32_t> value;
  bool has_value() const { return value.has_value(); }
  int32_t value_or(int32_t fallback) const { return value.value_or(fallback); }
  bool operator==(const BoundedInt&) const = default;
};

// A day: beyond it a time-out is a mistake, not a setting.
inline constexpr int32_t kLongestTimeout = 86400;
// Seconds that may be 0 (off) and seconds that must be at least 1.
using OptionalSecondsOrOff = BoundedInt<0, kLongestTimeout>;
using OptionalSeconds = BoundedInt<1, kLongestTimeout>;
// The start checks a limit against the descriptors the daemon may open.
using OptionalLimit = BoundedInt<1, 1 << 24>;
// How long a draining daemon waits for its open connections when no file says.
inline constexpr int32_t kDefaultDrainTimeout = 300;

// The configuration records. Field names and order follow the file's members;
// the order is also the order in which they are written.

struct CertKeyPair {
  std::string CertFile;    // "cert"
  std::string KeyFile;     // "key"
  std::string CertPem;     // "cert_pem", filled by loading
  std::string KeyPem;      // "key_pem", filled by loading
  std::string Passphrase;  // "passphrase"
  bool operator==(const CertKeyPair&) const = default;
};

struct CertItem {
  std::string CertFile;  // "cert"
  std::string CertPem;   // "cert_pem"
  bool operator==(const CertItem&) const = default;
};

struct TCPListen {
  std::string Addr;                       // "address"
  int32_t Port = 0;                       // "port"
  OptionalList<CertKeyPair> Certs;        // "certs"
  std::string ClientAuth;                 // "client-auth"
  std::string ClientVerify;               // "client-verify"
  OptionalList<std::string> CACerts;      // "ca"
  OptionalList<CertItem> CADatas;         // "ca_pem", filled by loading
  std::string Custom;                     // "custom"
  OptionalSecondsOrOff HandshakeTimeout;  // "handshake-timeout"; 60 when absent
  OptionalSeconds IdleTimeout;            // "idle-timeout"
  OptionalLimit MaxConnections;           // "max-connections"
  OptionalSeconds Keepalive;              // "keepalive"
  Extension<std::string> ProxyProtocol;   // "proxy-protocol": "v1", "v2" or "any"
  Extension<std::string> TicketKeys;      // "ticket-keys": path of a session ticket keys file
  Extension<std::string> TicketKeysData;  // "ticket_keys_data", filled by loading (base64 lines)
  Extension<std::string> UnixMode;        // "unix-mode": octal mode of a "unix:/path" socket
  Extension<bool> DialAfterHandshake;     // "dial-after-handshake": the client's handshake first
  bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
  std::string Addr;                      // "address"
  int32_t Port = 0;                      // "port"
  int32_t Timeout = 0;                   // "timeout", seconds; 0: none
  bool ConnectTLS = false;               // "tls"
  std::string ServerName;                // "server-name"
  OptionalList<CertKeyPair> Certs;       // "certs"
  std::string ServerVerify;              // "server-verify"
  OptionalList<std::string> CACerts;     // "ca"
  OptionalList<CertItem> CADatas;        // "ca_pem", filled by loading
  std::string Custom;                    // "custom"
  OptionalSeconds Keepalive;             // "keepalive"
  Extension<std::string> ProxyProtocol;  // "proxy-protocol": "v1" or "v2"
  Extension<bool> ProxyProtocolTlvs;     // "proxy-protocol-tlvs": v2 carries SNI and ALPN
  bool operator==(const TCPConnect&) const = default;
};

struct Tunnel {
  TCPListen Listen;    // "listen"
  TCPConnect Connect;  // "connect"

  // The label "<listen address:port -> connect address:port>" used in messages.
  std::string Name() const;
  bool operator==(const Tunnel&) const = default;
};

struct Config {
  std::string User;                // "user"
  std::string Group;               // "group"
  OptionalList<Tunnel> Tunnels;    // "tunnels"
  Extension<bool> LogConnections;  // "log-connections"
  Extension<std::string> Metrics;  // "metrics": "ADDRESS:PORT" of the scrape endpoint
  Extension<std::string> Control;  // "control": path of the control socket
  OptionalSeconds DrainTimeout;    // "drain-timeout"; 300 when absent
  // "takeover", in the hand-off of a reload only: the descriptors and keys that
  // kelvanectl took from the daemon before (see control/takeover.h).
  Extension<std::string> Takeover;
  bool operator==(const Config&) const = default;
};

// The display shows these records as the user writes them: the writer's
// display form leaves out the texts that loading fills in ("cert_pem",
// "key_pem", "ca_pem").

}  // namespace kelvane
