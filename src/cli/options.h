#pragma once

#include <string>
#include <vector>

namespace kelvane {

// Process-wide option values: written once by parseOptions, read by any thread.
extern bool optForeground;
extern bool optDaemon;
extern bool optShowPid;
extern bool optShowCfg;
extern bool optPassphrase;
extern bool optHelp;
extern bool optVersion;
extern bool optMono;
extern std::string optConfig;

// The program's invocation name (argv[0]), kept for locating the executable.
extern std::string invocationName;

// What parsing the command line asked for.
struct OptionParse {
  enum class Outcome { kRun, kListing, kError };
  Outcome outcome = Outcome::kRun;
  std::string message;  // the error line, for kError
};

// Parses the arguments after the program name into the option values: one or
// two leading dashes, "=value" or the next argument for "config", bare switches
// or "=<bool>", no abbreviations; stops at the first non-option or after "--".
OptionParse parseArguments(const std::vector<std::string>& args);

// The listing of the nine options with their descriptions.
std::string optionListing();

// Parses argv and applies the outcome: an error prints its line and the listing
// on standard error and ends with status 2; "-h" prints the listing and ends
// with status 0; more than one run mode aborts with status 1.
void parseOptions(int argc, char** argv);

}  // namespace kelvane
