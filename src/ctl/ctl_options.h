#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelvane {

// What kelvanectl's command line asks for.
struct CtlCommand {
  enum class Verb { kCheck, kReload, kStop, kStatus, kDrain, kHelp };
  Verb verb = Verb::kHelp;
  std::string config;          // --config FILE
  std::string socket;          // --socket PATH: the control socket, over the file's
  std::optional<int> timeout;  // --timeout S
  bool mono = false;           // --mono
};

// Parses the arguments after the program name: options (one or two dashes,
// "=value" or the next argument) before or after one command word. An error
// text when the line cannot be understood.
struct CtlParse {
  CtlCommand command;
  std::string error;
};
CtlParse parseCtlArguments(const std::vector<std::string>& args);

// The usage text printed by "kelvanectl -h" and after an error.
std::string ctlUsage();

}  // namespace kelvane
