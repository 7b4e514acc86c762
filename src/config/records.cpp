#include "config/records.h"

namespace kelvane {

namespace {

// A Unix socket's address ("unix:/path") has no port to show.
std::string sideName(const std::string& address, int32_t port) {
  if (address.starts_with("unix:")) return address;
  return address + ":" + std::to_string(port);
}

}  // namespace

std::string Tunnel::Name() const {
  return "<" + sideName(Listen.Addr, Listen.Port) + " -> " + sideName(Connect.Addr, Connect.Port) +
         ">";
}

}  // namespace kelvane
