#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// An option token of the usage text: the name in colour 31 and, with an
// argument name, "=<ARG>" after it.
std::string option(std::string_view name, std::string_view argumentName);

// The whole usage text for an executable directory (nullopt when it could not
// be located). Always coloured.
std::string usageText(const std::optional<std::string>& execDir);

// Prints the usage text on standard output.
void showUsage();

}  // namespace kelvane
