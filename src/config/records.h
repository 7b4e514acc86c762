#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// A list that JSON may leave absent (null) as well as empty.
template <typename T>
using OptionalList = std::optional<std::vector<T>>;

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
  std::string Addr;                   // "address"
  int32_t Port = 0;                   // "port"
  OptionalList<CertKeyPair> Certs;    // "certs"
  std::string ClientAuth;             // "client-auth"
  std::string ClientVerify;           // "client-verify"
  OptionalList<std::string> CACerts;  // "ca"
  OptionalList<CertItem> CADatas;     // "ca_pem", filled by loading
  std::string Custom;                 // "custom"
  bool operator==(const TCPListen&) const = default;
};

struct TCPConnect {
  std::string Addr;                   // "address"
  int32_t Port = 0;                   // "port"
  int32_t Timeout = 0;                // "timeout", seconds; 0: none
  bool ConnectTLS = false;            // "tls"
  std::string ServerName;             // "server-name"
  OptionalList<CertKeyPair> Certs;    // "certs"
  std::string ServerVerify;           // "server-verify"
  OptionalList<std::string> CACerts;  // "ca"
  OptionalList<CertItem> CADatas;     // "ca_pem", filled by loading
  std::string Custom;                 // "custom"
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
  std::string User;              // "user"
  std::string Group;             // "group"
  OptionalList<Tunnel> Tunnels;  // "tunnels"
  bool operator==(const Config&) const = default;
};

// The display shows these records as the user writes them: the writer's
// display form leaves out the texts that loading fills in ("cert_pem",
// "key_pem", "ca_pem").

}  // namespace kelvane
