#pragma once

#include <cstddef>
#include <string_view>

namespace kelvane {

// The most bytes a scrape request's head may take; more is refused.
inline constexpr size_t kMaxRequestHead = 8 * 1024;

// What to answer to the bytes of a request received so far.
enum class RequestVerdict {
  kIncomplete,           // the head has not ended yet and nothing is wrong so far
  kServe,                // GET of the metrics page: 200
  kNotFound,             // GET of another path: 404
  kMethodNotAllowed,     // a well-formed request with another method: 405
  kBadRequest,           // not an HTTP/1.x request: 400
  kHeadTooLarge,         // no end of head within kMaxRequestHead bytes: 431
  kVersionNotSupported,  // a well-formed request of HTTP/2 or later: 505
};

// Judges the head of a request (request line and header lines, each ending in
// CRLF or LF, then an empty line) from what has arrived. Garbage is refused as
// soon as its first line shows it, so a client speaking another protocol is not
// kept waiting. A body, if any, is never read.
RequestVerdict judgeRequest(std::string_view received, std::string_view path = "/metrics");

// The status line text of a verdict other than kIncomplete, e.g. "404 Not Found".
std::string_view statusText(RequestVerdict verdict);

}  // namespace kelvane
