/*
 * Turns the command line into process-wide option values through one table that ties each option
 * name to the variable it sets. parseArguments looks names up there and writes the variables as it
 * goes, so a repeated option keeps its last value and an error leaves earlier ones set. It only
 * reports an outcome; parseOptions does the printing and exiting, then rejects conflicting run
 * modes. optionListing walks the same table, so a new entry is parsed and listed alike.
 */
#include "cli/options.h"

#include <unistd.h>

#include <string_view>

#include "cli/build_number.h"
#include "cli/status.h"
#include "common/io.h"

// The macro defines a constant in an unnamed namespace, so a second use at this scope would be a
// redefinition.
KELVANE_REVISION_STAMP("$Rev: 6137 $");

namespace kelvane {

bool optForeground = false;
bool optDaemon = false;
bool optShowPid = false;
bool optShowCfg = false;
bool optPassphrase = false;
bool optHelp = false;
bool optVersion = false;
bool optMono = false;
std::string optConfig;
std::string invocationName;

namespace {

// Exactly one of the two pointers is set: parseArguments tests flag first and otherwise writes
// through text without a check.
struct OptionEntry {
  const char* name;
  bool* flag;         // a switch, or
  std::string* text;  // a text option
  const char* description;
};

// Registration order is the order of the listing.
const OptionEntry kOptions[] = {
    {"foreground", &optForeground, nullptr,
     "Running in the foreground, don't create fork process."},
    {"daemon", &optDaemon, nullptr,
     "Create fork process with configured user and group (internal used)."},
    {"show-pid", &optShowPid, nullptr, "Show process ID."},
    {"showcfg", &optShowCfg, nullptr, "Show current configuration."},
    {"passphrase", &optPassphrase, nullptr,
     "Whether to display pass phrase when displaying configuration."},
    {"help", &optHelp, nullptr, "Display the usage."},
    {"version", &optVersion, nullptr, "Display version information."},
    {"mono", &optMono, nullptr, "Disable to colorize the output."},
    {"config", nullptr, &optConfig, "Specify a configuration file."},
};

const OptionEntry* findOption(std::string_view name) {
  for (const auto& entry : kOptions) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// The boolean words a switch accepts after "=".
bool parseBool(std::string_view word, bool& value) {
  // The result says whether the word was recognised, not what it means; an unknown word, the empty
  // one included, leaves value untouched.
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (word == yes) return value = true, true;
  }
  for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (word == no) return value = false, true;
  }
  return false;
}

}  // namespace

std::string optionListing() {
  std::string out = "Usage of kelvane:\n";
  for (const auto& entry : kOptions) {
    out += "  -";
    out += entry.name;
    if (entry.text) out += " string";
    out += "\n    \t";
    out += entry.description;
    out += "\n";
  }
  return out;
}

OptionParse parseArguments(const std::vector<std::string>& args) {
  using Outcome = OptionParse::Outcome;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::kError, "bad flag syntax: " + std::string(arg)};
    }
    std::string_view value;
    bool hasValue = false;
    // Splits at the first "=", so "--config=a=b" stores "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const OptionEntry* entry = findOption(name);
    if (!entry) {
      // Reached only because the table has no "h"; "help" is an ordinary switch that sets optHelp.
      if (name == "h") return {Outcome::kListing, ""};
      return {Outcome::kError, "flag provided but not defined: -" + std::string(name)};
    }
    if (entry->flag) {
      bool on = true;
      if (hasValue && !parseBool(value, on)) {
        return {Outcome::kError, "invalid boolean value \"" + std::string(value) + "\" for -" +
                                     std::string(name) + ": parse error"};
      }
      *entry->flag = on;
      // A switch never takes the next argument: in "--mono false" mono becomes true and "false"
      // then ends the options.
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return {Outcome::kError, "flag needs an argument: -" + std::string(name)};
      }
      // The next argument is taken whatever it looks like, so "--config --mono" stores "--mono" as
      // the file name.
      value = args[++i];
    }
    *entry->text = std::string(value);
  }
  return {};
}

void parseOptions(int argc, char** argv) {
  std::vector<std::string> args;
  if (argc > 0) invocationName = argv[0];
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  OptionParse parse = parseArguments(args);
  if (parse.outcome == OptionParse::Outcome::kListing) {
    writeErr(optionListing());
    ::_exit(0);
  }
  if (parse.outcome == OptionParse::Outcome::kError) {
    writeErr(parse.message + "\n" + optionListing());
    ::_exit(2);
  }
  // Each bool counts as 0 or 1: "--daemon --help" gives 2 and aborts, while "--help" twice still
  // gives 1.
  int modes = optForeground + optDaemon + optShowCfg + optHelp + optVersion;
  if (modes > 1) {
    OutputError(true, 1, optMono,
                "Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
                "exclusive.");
  }
}

}  // namespace kelvane
