#pragma once

#include <chrono>
#include <cstdint>

#include "config/records.h"
#include "observe/connection_report.h"

namespace kelvane {

// What the engine tells about its connections, for the connection log and the
// metrics. Each call is cheap and does nothing for a feature that is off; all
// are called on the connection's loop thread and take no lock.
namespace observe {

// Once in the daemon, before the loops start: which features are on.
void configure(const Config& config);

void accepted(uint32_t tunnel);
void handshakeTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
void dialTook(uint32_t tunnel, std::chrono::steady_clock::duration took);
// Whether the report of a connection's end shows the client's address: only
// then does a connection keep it.
bool showsClientAddress();

// Exactly once per accepted connection (turned-away ones included).
void ended(const ConnectionReport& report, const EndDetails& details = {});

}  // namespace observe
}  // namespace kelvane
