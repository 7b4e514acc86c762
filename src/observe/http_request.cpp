#include "observe/http_request.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace kelvane {
namespace {

// The characters of a method or header name (RFC 9110 "tchar").
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A visible ASCII character: request targets hold nothing else.
bool isTargetChar(char c) { return c > 0x20 && c < 0x7F; }

// The next line of `text` without its CRLF or LF, moving `text` past it; none
// while the line has not ended. A CR anywhere but before the LF is malformed.
struct Line {
  std::string_view text;
  bool malformed = false;
};
std::optional<Line> takeLine(std::string_view& text) {
  const size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, lf);
  text.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return Line{line, line.find('\r') != std::string_view::npos};
}

// The path of an origin-form target ("/metrics?x") or an absolute-form one
// ("http://host:port/metrics"); none for any other form.
std::optional<std::string_view> pathOf(std::string_view target) {
  const auto startsWithScheme = [&](std::string_view scheme) {
    return target.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), target.begin(),
                      [](char lower, char c) { return lower == (c | 0x20); });
  };
  if (target == "*") return target;
  if (target.front() != '/') {
    const size_t schemeEnd = startsWithScheme("http://") ? 7 : startsWithScheme("https://") ? 8 : 0;
    if (schemeEnd == 0) return std::nullopt;
    const size_t slash = target.find('/', schemeEnd);
    if (slash == std::string_view::npos) return std::string_view("/");
    target.remove_prefix(slash);
  }
  return target.substr(0, target.find_first_of("?#"));
}

// Whether the start of a request line so far could still be a method: catches
// a client of another protocol (a TLS hello, say) at its first bytes.
bool couldStartRequestLine(std::string_view partial) {
  // A CR at the end may be the first half of the line's CRLF.
  if (!partial.empty() && partial.back() == '\r') partial.remove_suffix(1);
  const size_t space = partial.find(' ');
  const std::string_view method = partial.substr(0, space);
  for (char c : method) {
    if (!isTokenChar(c)) return false;
  }
  return space != 0;
}

RequestVerdict judgeRequestLine(std::string_view line, std::string_view path) {
  const size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos) return RequestVerdict::kBadRequest;
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos) return RequestVerdict::kBadRequest;
  const std::string_view method = line.substr(0, firstSpace);
  const std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  if (!isToken(method) || target.empty()) return RequestVerdict::kBadRequest;
  for (char c : target) {
    if (!isTargetChar(c)) return RequestVerdict::kBadRequest;
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) ||
      version[6] != '.' || !isDigit(version[7])) {
    return RequestVerdict::kBadRequest;
  }
  if (version[5] != '1') {
    return version[5] == '0' ? RequestVerdict::kBadRequest : RequestVerdict::kVersionNotSupported;
  }
  const std::optional<std::string_view> targetPath = pathOf(target);
  if (!targetPath) return RequestVerdict::kBadRequest;
  if (method != "GET") return RequestVerdict::kMethodNotAllowed;
  return *targetPath == path ? RequestVerdict::kServe : RequestVerdict::kNotFound;
}

}  // namespace

RequestVerdict judgeRequest(std::string_view received, std::string_view path) {
  if (received.size() > kMaxRequestHead) received = received.substr(0, kMaxRequestHead);
  std::string_view rest = received;
  // Empty lines before the request line are to be skipped.
  std::optional<Line> line;
  for (;;) {
    line = takeLine(rest);
    if (!line) {
      if (!couldStartRequestLine(rest)) return RequestVerdict::kBadRequest;
      return received.size() >= kMaxRequestHead ? RequestVerdict::kHeadTooLarge
                                                : RequestVerdict::kIncomplete;
    }
    if (line->malformed) return RequestVerdict::kBadRequest;
    if (!line->text.empty()) break;
  }
  const RequestVerdict verdict = judgeRequestLine(line->text, path);
  if (verdict == RequestVerdict::kBadRequest) return verdict;
  for (;;) {
    std::optional<Line> header = takeLine(rest);
    if (!header) {
      return received.size() >= kMaxRequestHead ? RequestVerdict::kHeadTooLarge
                                                : RequestVerdict::kIncomplete;
    }
    if (header->malformed) return RequestVerdict::kBadRequest;
    if (header->text.empty()) return verdict;
    const size_t colon = header->text.find(':');
    // No name, a name with blanks before the colon, or a folded line.
    if (colon == std::string_view::npos || !isToken(header->text.substr(0, colon))) {
      return RequestVerdict::kBadRequest;
    }
  }
}

std::string_view statusText(RequestVerdict verdict) {
  switch (verdict) {
    case RequestVerdict::kServe:
      return "200 OK";
    case RequestVerdict::kNotFound:
      return "404 Not Found";
    case RequestVerdict::kMethodNotAllowed:
      return "405 Method Not Allowed";
    case RequestVerdict::kHeadTooLarge:
      return "431 Request Header Fields Too Large";
    case RequestVerdict::kVersionNotSupported:
      return "505 HTTP Version Not Supported";
    case RequestVerdict::kIncomplete:
    case RequestVerdict::kBadRequest:
      break;
  }
  return "400 Bad Request";
}

}  // namespace kelvane
