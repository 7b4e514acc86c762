/*
 * Turns kelvanectl's arguments into a CtlCommand, or into the command as filled so far with an
 * error text. parseCtlArguments walks the list once, matching plain words against kVerbs and
 * splitting options into name and value, with parseSeconds checking the numeric one. Options may
 * stand before or after the command, so checks that need both wait until the walk is over.
 */
#include "ctl/ctl_options.h"

#include <charconv>

namespace kelvane {
namespace {

struct VerbName {
  const char* name;
  CtlCommand::Verb verb;
};

// A command word is accepted only if it is listed here; a new verb needs an entry.
constexpr VerbName kVerbs[] = {
    {"check", CtlCommand::Verb::kCheck}, {"reload", CtlCommand::Verb::kReload},
    {"stop", CtlCommand::Verb::kStop},   {"status", CtlCommand::Verb::kStatus},
    {"drain", CtlCommand::Verb::kDrain}, {"help", CtlCommand::Verb::kHelp},
};

// Seconds from 1 to a day, as the file's time-outs.
std::optional<int> parseSeconds(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end test refuses "30s"; a number
  // too big for int sets ec.
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 86400) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

CtlParse parseCtlArguments(const std::vector<std::string>& args) {
  CtlParse parse;
  CtlCommand& c = parse.command;
  bool haveVerb = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" is too short for an option and is taken as a command word;
    // the size test also makes arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') {
      if (haveVerb) return {c, "unexpected argument: " + arg};
      bool known = false;
      for (const VerbName& v : kVerbs) {
        if (arg == v.name) {
          c.verb = v.verb;
          known = true;
        }
      }
      if (!known) return {c, "unknown command: " + arg};
      haveVerb = true;
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first "=" splits, so "--config=a=b" gives the value "a=b". "--config=" gives an
    // empty value, which still counts as given and does not take the next argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      // Help wins over a command already seen and over whatever follows, but not over an error
      // found earlier.
      c.verb = CtlCommand::Verb::kHelp;
      return parse;
    }
    if (name == "mono") {
      if (value) return {c, "option --mono takes no value"};
      c.mono = true;
      continue;
    }
    if (name != "config" && name != "socket" && name != "timeout") {
      return {c, "unknown option: " + arg};
    }
    if (!value) {
      if (i + 1 >= args.size()) return {c, "option --" + name + " needs a value"};
      // The next argument is taken whatever it looks like: in "--socket --mono" the path is
      // "--mono". When an option is repeated, the last value stays.
      value = args[++i];
    }
    if (name == "config") {
      c.config = *value;
    } else if (name == "socket") {
      c.socket = *value;
    } else {
      c.timeout = parseSeconds(*value);
      if (!c.timeout) return {c, "--timeout takes seconds from 1 to 86400, not " + *value};
    }
  }
  if (!haveVerb) return {c, "no command given"};
  // Checked here because the verb may follow the option, as in "--timeout 30 drain".
  if (c.timeout && c.verb != CtlCommand::Verb::kDrain && c.verb != CtlCommand::Verb::kReload) {
    return {c, "--timeout applies to drain and reload only"};
  }
  return parse;
}

// Nothing ties this text to kVerbs or to the option names tested above, so a change there has to
// be made here by hand.
std::string ctlUsage() {
  return "Usage: kelvanectl [--mono] [--config FILE] [--socket PATH] COMMAND\n"
         "Commands:\n"
         "  check             check the configuration as a start would, without starting\n"
         "  reload            check, start a new daemon that takes the listeners over,\n"
         "                    and report the outcome (--timeout S: how long to wait)\n"
         "  status            show each tunnel's connections and certificate days left\n"
         "  drain             stop accepting, let open connections end, then exit\n"
         "                    (--timeout S: at most this long)\n"
         "  stop              end the daemon at once\n"
         "Options:\n"
         "  --config FILE     the configuration (default: where kelvane looks)\n"
         "  --socket PATH     the control socket (default: the configuration's \"control\")\n"
         "  --mono            status lines without colours\n";
}

}  // namespace kelvane
