#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"

namespace kelvane {

// A request on the control socket: one line of text, answered by lines that
// end in "ok ..." (a takeover: see takeover.h) or one "error: ..." line.
struct Request {
  enum class Verb { kStatus, kStop, kDrain, kTakeover };
  Verb verb;
  std::optional<int> seconds;  // "drain S", "takeover S"
};

// How long a daemon handing over waits for kelvanectl by default: its own
// default wait for the new daemon.
inline constexpr int kDefaultTakeoverWait = 60;

// Parses a request line (without its "\n"); an error names what is wrong.
Result<Request> parseRequest(std::string_view line);

inline constexpr std::string_view kErrorNotAllowed =
    "error: only the daemon's own user and root may use this socket";
inline constexpr std::string_view kErrorTooLong = "error: request too long";
inline constexpr std::string_view kErrorTimedOut = "error: no request within 5 seconds";
inline constexpr std::string_view kErrorReloadUnderWay = "error: a reload is under way";
inline constexpr std::string_view kErrorDraining = "error: the daemon is draining";

}  // namespace kelvane
