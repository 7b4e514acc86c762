#pragma once

#include <string>

namespace kelvane {

// The version text shown in the banner.
inline constexpr const char* kVersionText = "1.1";

// The banner line, leading "\n" included: plain with `mono`, coloured otherwise.
std::string versionBanner(bool mono, int buildNumber);

// Prints the banner for optMono and buildNumber on standard output.
void showVersion();

}  // namespace kelvane
