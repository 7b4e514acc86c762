#pragma once

#include <optional>
#include <string>

#include "config/records.h"
#include "sys/daemon_process.h"
#include "sys/users.h"

namespace kelvane {

// What the starting process hands to the daemon: the ids it runs under, the name
// of that user and the loaded configuration as JSON text (one space per level, no
// final newline).
struct HandOff {
  UserIds ids;
  std::string user;
  std::string text;
};

// Completes an empty user name with the current user's, looks the user and
// group up and writes the configuration text, with `takeover` as its takeover
// record (a record the file itself holds is dropped). Every failure aborts with
// code 4 before any tunnel starts.
HandOff prepareHandOff(Config& config, const std::optional<std::string>& takeover = std::nullopt);

// How the daemon is started: by default this program with this process's
// streams and colour choice, which tells a service manager waiting for it
// (NOTIFY_SOCKET) that the daemon is the main process.
struct LaunchOptions {
  std::string executable;  // empty: this program
  bool announceMainPid = true;
  std::optional<bool> mono;  // none: as this process (optMono)
  ChildStreams streams;
};

// The daemon started, and its hand-off file until the daemon removes it.
struct Launched {
  pid_t pid = 0;
  std::string handOffPath;
};

// Writes the hand-off file, starts this program as the daemon under the
// hand-off's ids and returns its pid without waiting for it. A temporary
// directory that others may rename in is refused before the file is written,
// one that the daemon's user cannot reach once it is. Every failure removes
// the file and aborts with code 4.
Launched launchDaemon(HandOff& handOff, const LaunchOptions& options = {});

// Removes the hand-off file when it lies in the temporary directory; a failure
// is a warning and the run goes on.
void removeHandOffFile(const std::string& path);

}  // namespace kelvane
