#include "control/control_protocol.h"

#include <charconv>
#include <string>

namespace kelvane {

Result<Request> parseRequest(std::string_view line) {
  const size_t space = line.find(' ');
  const std::string_view word = line.substr(0, space);
  const std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  struct Known {
    std::string_view name;
    Request::Verb verb;
  };
  constexpr Known kKnown[] = {{"status", Request::Verb::kStatus},
                              {"stop", Request::Verb::kStop},
                              {"drain", Request::Verb::kDrain},
                              {"takeover", Request::Verb::kTakeover}};
  for (const Known& k : kKnown) {
    if (word != k.name) continue;
    Request request{k.verb, std::nullopt};
    if (space == std::string_view::npos) return request;
    int seconds = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    const bool takesSeconds = k.verb == Request::Verb::kDrain || k.verb == Request::Verb::kTakeover;
    if (!takesSeconds || ec != std::errc() || end != rest.data() + rest.size() || seconds < 1 ||
        seconds > 86400) {
      return fail("bad argument for " + std::string(word));
    }
    request.seconds = seconds;
    return request;
  }
  return fail("unknown request");
}

}  // namespace kelvane
