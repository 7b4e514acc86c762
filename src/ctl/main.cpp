/*
 * Parses the arguments into one command, copies its colour choice and configuration path into
 * process-wide options, then runs the verb. A line that cannot be parsed ends with status 2 before
 * any verb runs.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "ctl/check.h"
#include "ctl/commands.h"
#include "ctl/ctl_options.h"
#include "ctl/reload.h"
#include "tls/providers.h"

using namespace kelvane;

int main(int argc, char** argv) {
  // kelvanectl runs as ExecStartPre and ExecReload: its lines go to the journal too.
  detectJournal();
  invocationName = argc > 0 ? argv[0] : "kelvanectl";
  // The range skips the program name only when there is one: argc 3 passes two arguments, argc 0
  // an empty list.
  CtlParse parse = parseCtlArguments(std::vector<std::string>(argv + (argc > 0), argv + argc));
  if (!parse.error.empty()) {
    writeErr("kelvanectl: " + parse.error + "\n" + ctlUsage());
    ::_exit(2);
  }
  const CtlCommand& command = parse.command;
  optMono = command.mono;
  optConfig = command.config;
  switch (command.verb) {
    case CtlCommand::Verb::kHelp:
      writeOut(ctlUsage());
      break;
    case CtlCommand::Verb::kCheck:
      (void)loadOpenSslProviders();
      runCheck();
      OutputError(false, 0, optMono, "Configuration checked: a start would succeed.");
      break;
    case CtlCommand::Verb::kReload:
      (void)loadOpenSslProviders();
      // Needs no break: runReload ends the process itself and never returns here.
      runReload(command);
    case CtlCommand::Verb::kStatus:
      runStatus(command);
    case CtlCommand::Verb::kStop:
      runStop(command);
    case CtlCommand::Verb::kDrain:
      runDrain(command);
  }
  ::_exit(0);
}
