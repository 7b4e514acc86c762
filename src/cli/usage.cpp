/*
 * Builds the coloured help screen as one string and prints it. usageText assembles four numbered
 * command forms from tokens made by option, each form followed by its option descriptions. The
 * wording is written out here and not drawn from the table behind optionListing, so a new or
 * changed option has to be edited in both places.
 */
#include "cli/usage.h"

#include "cli/build_number.h"
#include "cli/options.h"
#include "common/io.h"
#include "sys/exec_dir.h"

KELVANE_REVISION_STAMP("$Rev: 5389 $");

namespace kelvane {

// Each token closes its own colours, so it can stand anywhere in a line; the reset also ends any
// bold begun before it. For "--config" and "CONFIG_FILE" the visible text is
// "--config=<CONFIG_FILE>".
std::string option(std::string_view name, std::string_view argumentName) {
  std::string token = "\x1b[31m" + std::string(name) + "\x1b[0m";
  if (!argumentName.empty()) {
    token += "\x1b[38;5;28m=\x1b[0m<\x1b[35m" + std::string(argumentName) + "\x1b[0m>";
  }
  return token;
}

std::string usageText(const std::optional<std::string>& execDir) {
  // The leading 0 clears the bold opened before the form's number, then blue and bold are set
  // anew.
  const std::string command = "\x1b[0;34;1mkelvane\x1b[0m";
  const std::string config = option("--config", "CONFIG_FILE");
  const std::string mono = option("--mono", "");
  const std::string foreground = option("--foreground", "");
  const std::string showPid = option("--show-pid", "");
  const std::string daemon = option("--daemon", "");
  const std::string showCfg = option("--showcfg", "");
  const std::string passphrase = option("--passphrase", "");
  const std::string help = option("--help", "");
  const std::string version = option("--version", "");

  // Built by concatenation, so a "%" in the directory is printed as it is.
  std::string paragraph =
      "     Specify a configuration file. By default, it uses the following files in order:\n";
  // The paragraph is built once because forms 1 and 2 both print it. With "/opt/app" the first
  // entry reads "/opt/app/kelvane.json"; without a directory the location is described in words.
  if (execDir) {
    paragraph += "      - \x1b[38;5;27m" + *execDir +
                 "/kelvane.json\x1b[0m\n        (directory where the command is located)\n";
  } else {
    paragraph +=
        "      - \x1b[38;5;27mkelvane.json\x1b[0m in the directory where the command is "
        "located\n";
  }
  paragraph += "      - \x1b[38;5;27m~/kelvane.json\x1b[0m\n";
  paragraph += "      - \x1b[38;5;27m/etc/kelvane/config.json\x1b[0m\n\n";

  auto optionLine = [](const std::string& token) { return "   " + token + "\n"; };
  std::string out = "\x1b[1mUsage:\x1b[0m\n\n";
  out += "\x1b[1m1. " + command + " " + config + " [" + mono + "] [" + foreground + "] [" +
         showPid + "] [" + daemon + "]\n\n";
  out += "   Run as daemon service.\n\n";
  out += optionLine(config) + paragraph;
  out += optionLine(foreground) + "     Running in the foreground, don't create fork process.\n\n";
  out += optionLine(showPid) + "     Display process ID.\n\n";
  out += optionLine(mono) + "     Disable to colorize the output.\n\n";
  out += optionLine(daemon) +
         "     Create fork process with configured user and group (internal used).\n\n";
  // Here the configuration file stands in brackets as optional, while form 1 shows it without
  // them.
  out += "\x1b[1m2. " + command + " " + showCfg + " [" + config + "] [" + passphrase + "] [" +
         mono + "]\n\n";
  out += "   Display current configuration.\n\n";
  out += optionLine(showCfg) + "     Show current configuration.\n\n";
  out += optionLine(config) + paragraph;
  out += optionLine(passphrase) +
         "     Whether to display pass phrase when displaying configuration.\n\n";
  out += optionLine(mono) + "     Disable to colorize the output.\n\n";
  out += "\x1b[1m3. " + command + " " + help + "\n\n";
  out += "   Display usage.\n\n";
  out += optionLine(help) + "     Display the usage.\n\n";
  out += "\x1b[1m4. " + command + " " + version + " [" + mono + "]\n\n";
  out += "   Display version information.\n\n";
  out += optionLine(version) + "      Display version information.\n\n";
  out += optionLine(mono) + "     Disable to colorize the output.\n\n";
  return out;
}

void showUsage() {
  // Relies on parseOptions having stored argv[0] in invocationName. A failed lookup is not
  // reported: its error is dropped and the text falls back to the general wording, so help is
  // still printed.
  auto dir = ExecDir(invocationName);
  writeOut(usageText(dir ? std::optional<std::string>(*dir) : std::nullopt));
}

}  // namespace kelvane
