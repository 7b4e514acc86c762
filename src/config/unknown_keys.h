#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// A member of the configuration that decodes into no field: where its key
// starts in the JSON text, and its place ("tunnels[0].listen.adress").
struct UnknownKey {
  size_t offset;
  std::string where;
};

// The members of `json` (a text that parses, as decoding has already
// checked) whose keys match no field of their record, exactly or ignoring
// ASCII case, in the order written. Values of unknown members are not looked into.
std::vector<UnknownKey> findUnknownKeys(std::string_view json);

}  // namespace kelvane
