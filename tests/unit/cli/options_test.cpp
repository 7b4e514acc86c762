#include "cli/options.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

void resetOptions() {
  // A switch left on by one case would show up in the next, so an option added to the parser has
  // to be cleared here as well.
  optForeground = optDaemon = optShowPid = optShowCfg = optPassphrase = optHelp = optVersion =
      optMono = false;
  optConfig.clear();
}

using Outcome = OptionParse::Outcome;

TEST(ParseArguments, FormsOfSwitchesAndValues) {
  struct Case {
    std::vector<std::string> args;
    bool mono;
    bool foreground;
    std::string config;
  } cases[] = {
      {{"-mono"}, true, false, ""},
      {{"--mono", "--foreground"}, true, true, ""},
      {{"--mono=false", "-foreground=true"}, false, true, ""},
      {{"-mono=1", "-mono=F"}, false, false, ""},
      {{"--config", "a.json"}, false, false, "a.json"},
      {{"-config=b.json"}, false, false, "b.json"},
      {{"--config=", "--mono"}, true, false, ""},
      {{"--config", "--mono"}, false, false, "--mono"},  // the next argument is the value
      {{"--config=x=y"}, false, false, "x=y"},
      {{"word", "--mono"}, false, false, ""},  // first non-option ends the list
      {{"--", "--mono"}, false, false, ""},
      {{"-", "--mono"}, false, false, ""},
  };
  for (auto& c : cases) {
    resetOptions();
    OptionParse parse = parseArguments(c.args);
    EXPECT_EQ(parse.outcome, Outcome::kRun) << c.args[0];
    EXPECT_EQ(optMono, c.mono) << c.args[0];
    EXPECT_EQ(optForeground, c.foreground) << c.args[0];
    EXPECT_EQ(optConfig, c.config) << c.args[0];
  }
}

// "-h" asks for the listing, while "--help" is a defined switch and runs on. Messages about a
// known syntax name the option with one dash, so "--vers" gives "-vers"; syntax errors quote the
// argument unchanged, as in "---mono".
TEST(ParseArguments, ErrorsAndListing) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-h"}, Outcome::kListing, ""},
      {{"--h"}, Outcome::kListing, ""},
      {{"--help"}, Outcome::kRun, ""},
      {{"--vers"}, Outcome::kError, "flag provided but not defined: -vers"},
      {{"--config"}, Outcome::kError, "flag needs an argument: -config"},
      {{"--mono=yes"}, Outcome::kError, "invalid boolean value \"yes\" for -mono: parse error"},
      {{"---mono"}, Outcome::kError, "bad flag syntax: ---mono"},
      {{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
  };
  for (auto& c : cases) {
    resetOptions();
    OptionParse parse = parseArguments(c.args);
    EXPECT_EQ(parse.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(parse.message, c.message) << c.args[0];
  }
  resetOptions();
}

TEST(OptionListing, NamesEveryOptionWithItsDescription) {
  std::string listing = optionListing();
  for (const char* text :
       {"-foreground\n    \tRunning in the foreground, don't create fork process.\n",
        "-daemon\n    \tCreate fork process with configured user and group (internal used).\n",
        "-show-pid\n    \tShow process ID.\n", "-showcfg\n    \tShow current configuration.\n",
        "-passphrase\n    \tWhether to display pass phrase when displaying configuration.\n",
        "-help\n    \tDisplay the usage.\n", "-version\n    \tDisplay version information.\n",
        "-mono\n    \tDisable to colorize the output.\n",
        "-config string\n    \tSpecify a configuration file.\n"}) {
    EXPECT_NE(listing.find(text), std::string::npos) << text;
  }
  // The substring checks above say nothing of order; this one puts -foreground ahead of -config.
  EXPECT_LT(listing.find("-foreground"), listing.find("-config"));
}

}  // namespace
}  // namespace kelvane
