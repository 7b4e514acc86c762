/*
 * Runs the status, stop and drain commands of kelvanectl, each as one conversation on one
 * connection. Each picks its target, connects, and sends a request through ask, which does not
 * return if the daemon refuses. Status then reads further lines up to a bare "ok", while stop and
 * drain keep the connection open and take its closing as proof that the daemon has ended.
 */
#include "ctl/commands.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/io.h"
#include "config/read_config.h"
#include "config/records.h"
#include "control/unix_socket.h"
#include "ctl/control_client.h"

namespace kelvane {
namespace {

// How long a stop or drain waits for the daemon to end beyond its own bound.
constexpr int kExitGraceSeconds = 5;

// Waits until the daemon at the other end has ended (its end of the socket closes).
bool waitForExit(const UniqueFd& conn, int seconds) {
  auto line = readLine(conn.get(), seconds * 1000);
  // A time-out also makes readLine fail, so the errno decides; a complete line arriving instead
  // counts as not ended.
  return !line && line.error().errnum() == ECONNRESET;
}

// Keeps empty fields, so positions stay fixed: "a\t\tb" gives "a", "" and "b". Even an empty text
// gives one part, which makes parts[0] valid for the caller.
std::vector<std::string> splitTabs(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t tab; (tab = text.find('\t', start)) != std::string::npos; start = tab + 1) {
    parts.push_back(text.substr(start, tab - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string daysText(const std::string& list) {
  // Tested first, since the loop would read the lone "-" as a negative number and say "expired". A
  // list "30,-2" becomes "30 days left, expired".
  if (list == "-") return "no certificate";
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // After the last comma the count wraps to a huge number, which substr cuts to the rest of the
    // list.
    const std::string days = list.substr(start, comma - start);
    if (!out.empty()) out += ", ";
    out += days.starts_with('-') ? "expired" : days + " days left";
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

void runStatus(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  std::string line = ask(conn, target, "status");
  std::string out = "daemon " + line.substr(line.find(' ') + 1) + "\n";
  for (;;) {
    auto next = readLine(conn.get(), kAnswerMs);
    if (!next)
      failWith(4, "The answer on the control socket %s broke off.", target.path, &next.error());
    if (next->text == "ok") break;
    const std::vector<std::string> parts = splitTabs(next->text);
    // Lines of another kind or with too few fields are skipped, not treated as errors; the test
    // also guards the indexes up to 4 used below.
    if (parts.size() < 5 || parts[0] != "tunnel") continue;
    out += parts[1] + "  listen " + parts[2] + "  connections " + parts[3] +
           "  certificates: " + daysText(parts[4]);
    // The counts since the daemon started, from a daemon that sends them.
    if (parts.size() > 5 && !parts[5].empty()) out += "  counts: " + parts[5];
    out += "\n";
  }
  // Written only after the closing "ok", so an answer that breaks off leaves no partial listing on
  // standard output.
  writeOut(out);
  ::_exit(0);
}

void runStop(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  // Drops the first three characters: "ok 4321" leaves "4321".
  const std::string pid = ask(conn, target, "stop").substr(3);
  if (!waitForExit(conn, kExitGraceSeconds)) {
    OutputError(true, 1, optMono, "Daemon %s did not end.", pid);
  }
  OutputError(false, 0, optMono, "Daemon %s stopped.", pid);
  ::_exit(0);
}

void runDrain(const CtlCommand& command) {
  const Target target = targetOf(command, false);
  UniqueFd conn = connectTo(target);
  std::string request = "drain";
  if (command.timeout) request += " " + std::to_string(*command.timeout);
  const std::string answer = ask(conn, target, request);
  OutputError(false, 0, optMono, "Draining: %s open connections.",
              answer.substr(answer.rfind(' ') + 1));
  const int bound = command.timeout.value_or(appConfig.DrainTimeout.value_or(kDefaultDrainTimeout));
  // The wait outlasts the drain's own bound: --timeout 30 allows 35 seconds here.
  if (!waitForExit(conn, bound + kExitGraceSeconds)) {
    OutputError(true, 1, optMono, "The daemon on %s did not end.", target.path);
  }
  OutputError(false, 0, optMono, "Drained and ended.");
  ::_exit(0);
}

}  // namespace kelvane
