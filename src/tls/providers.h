#pragma once

#include "common/error.h"

namespace kelvane {

// The providers every library context of ours loads, in this order.
inline constexpr const char* kOpenSslProviders[] = {"default", "legacy"};

// Loads OpenSSL's "default" and "legacy" providers into the default library
// context, once per process (later calls return the first call's answer). The
// legacy one holds DES-CBC, which encrypted keys may use; loading any provider
// explicitly turns off the implicit "default", hence both. Thread-safe; call it
// from main at start-up (X509KeyPair calls it too). The providers stay loaded.
Status loadOpenSslProviders();

}  // namespace kelvane
