/*
 * Builds the log line of an ended connection from its report, end details and times.
 * formatConnectionLine grows a format and its argument list side by side and passes both to
 * formatStatusLine; the other functions turn single values into text. Free text goes through
 * logFieldValue, so it stays one field.
 */
#include "observe/connection_log.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "cli/format.h"
#include "cli/status.h"

namespace kelvane {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

std::string secondsText(std::chrono::steady_clock::duration duration) {
  // A negative duration counts as zero, as its remainder would print a second minus sign. 1005 ms
  // gives "1.005".
  const long long ms = duration.count() < 0 ? 0 : duration_cast<milliseconds>(duration).count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
  return text;
}

// The test is on unsigned bytes, so UTF-8 bytes above 0x7f need no quotes. An empty value does, to
// stay visible.
bool needsQuotes(std::string_view text) {
  if (text.empty()) return true;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string logFieldValue(std::string_view text) {
  if (!needsQuotes(text)) return std::string(text);
  std::string quoted = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < ' ' || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

std::string clientAddressText(const asio::ip::tcp::endpoint& client) {
  asio::ip::address address = client.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  const std::string port = std::to_string(client.port());
  if (address.is_v6()) return "[" + address.to_string() + "]:" + port;
  return address.to_string() + ":" + port;
}

std::string utcTimestamp(std::chrono::system_clock::time_point when) {
  // Seconds and milliseconds come from one count, so they agree: 1500 ms gives second 1 and
  // ".500".
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string formatConnectionLine(std::string_view label, const ConnectionReport& report,
                                 const EndDetails& details,
                                 std::chrono::system_clock::time_point endedAt,
                                 std::chrono::steady_clock::duration duration, bool mono) {
  // Every value is an argument: in colour each shows as a status line's
  // arguments do, and no value is ever read as a format.
  std::string format = "%s time=%s client=%s outcome=%s";
  // Arguments are matched to the format by position, so an optional field must add to both in the
  // same place.
  std::vector<FormatArg> args{label, utcTimestamp(endedAt), clientAddressText(report.client),
                              outcomeName(report.outcome)};
  if (!details.reason.empty()) {
    format += " reason=%s";
    args.emplace_back(logFieldValue(details.reason));
  }
  if (!details.peerSubject.empty()) {
    format += " subject=%s";
    args.emplace_back(logFieldValue(details.peerSubject));
  }
  format += " up=%d down=%d duration=%s";
  args.emplace_back(report.bytesUp);
  args.emplace_back(report.bytesDown);
  args.emplace_back(secondsText(duration));
  // The code decides how the status line shows: 0 for a normal end, -1 for the rest.
  const int code = endedNormally(report.outcome) ? 0 : -1;
  return formatStatusLine(false, code, mono, format, args, nullptr);
}

}  // namespace kelvane
