#include "tunnel/relay_fault.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/ssl/error.hpp>

namespace kelvane {

std::string describeFault(const RelayFault& fault, uint64_t unsentDown, uint64_t unsentUp) {
  std::string text = fault.side == RelayFault::Side::kClient ? "client " : "backend ";
  switch (fault.action) {
    case RelayFault::Action::kRead:
      text += "read";
      break;
    case RelayFault::Action::kWrite:
      text += "write";
      break;
    case RelayFault::Action::kWait:
      text += "wait";
      break;
  }
  text += fault.direction == 0 ? " (down): " : " (up): ";
  text += fault.error
              ? fault.error.message()
              : std::string("stalled: each side waits on a handshake the other must carry on");
  text += "; unsent: " + std::to_string(unsentDown) + " down, " + std::to_string(unsentUp) + " up";
  return text;
}

bool isPeerAlert(const asio::error_code& error) {
  if (error.category() != asio::error::get_ssl_category()) return false;
  // OpenSSL reports an alert received as its own reason, offset by this much.
  const auto code = static_cast<unsigned long>(error.value());
  return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) > SSL_AD_REASON_OFFSET;
}

Outcome outcomeAfterRelay(Outcome outcome, const RelayTally& tally, bool clientSpoke) {
  if (outcome != Outcome::kClosed && outcome != Outcome::kRelayFailed) return outcome;
  if (!tally.readNothing || !tally.clientLeftFirst) return outcome;
  return clientSpoke ? Outcome::kClosed : Outcome::kProbe;
}

}  // namespace kelvane
