#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "observe/connection_report.h"

namespace kelvane {

// The log line of one ended connection, newline included, in the form and
// colours of a status line: SUCCESS for a normal close or a probe, WARNING for every other
// outcome; after the tunnel's label come key=value fields: time, client,
// outcome, reason and subject where known, up, down and duration (seconds).
std::string formatConnectionLine(std::string_view label, const ConnectionReport& report,
                                 const EndDetails& details,
                                 std::chrono::system_clock::time_point endedAt,
                                 std::chrono::steady_clock::duration duration, bool mono);

// A field's value as the line shows it: bare when it is not empty and holds
// no blank, quote, backslash or control character; otherwise in double quotes,
// with `"` and `\` escaped by a backslash and control characters as \xHH, so
// that no value can end the line or a field early.
std::string logFieldValue(std::string_view text);

// "127.0.0.1:51234", "[::1]:51234"; an IPv4 client that reached a dual-stack
// listener shows in its IPv4 form.
std::string clientAddressText(const asio::ip::tcp::endpoint& client);

// "2026-12-31T21:15:00.123Z": UTC to the millisecond.
std::string utcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace kelvane
