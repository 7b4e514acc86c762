/*
 * Fills one of two format strings, plain or with colour sequences, through formatMessage; both
 * take the version text before the build number, so the order of args serves either.
 */
#include "cli/banner.h"

#include "cli/build_number.h"
#include "cli/format.h"
#include "cli/options.h"
#include "common/io.h"

namespace kelvane {

std::string versionBanner(bool mono, int build) {
  const FormatArg args[] = {kVersionText, build};
  return formatMessage(mono ? "\nKelvane (version %s, build %d)\n"
                            : "\n\x1b[38;5;13;1mKelvane \x1b[0m(version \x1b[38;5;27m%s\x1b[0m, "
                              "build \x1b[38;5;33m%d\x1b[0m)\n",
                       args);
}

void showVersion() { writeOut(versionBanner(optMono, buildNumber)); }

}  // namespace kelvane
