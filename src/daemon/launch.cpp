/*
 * Starts the daemon in two steps that share a HandOff. prepareHandOff settles the user and turns
 * the configuration into text; launchDaemon writes that text to a temporary file owned by the
 * daemon's user and starts the daemon with the file's path as its --config. From the write until
 * the daemon runs, each failure path removes the file before it ends the process.
 */
#include "daemon/launch.h"

#include <unistd.h>

#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/secret.h"
#include "config/record_json.h"
#include "sys/daemon_process.h"
#include "sys/dir_access.h"
#include "sys/exec_dir.h"
#include "sys/proc_attr.h"
#include "sys/sd_notify.h"
#include "sys/temp_file.h"

namespace kelvane {

HandOff prepareHandOff(Config& config, const std::optional<std::string>& takeover) {
  config.Takeover.value = takeover;
  if (config.User.empty()) {
    auto name = currentUserName();
    CheckError(errorOf(name), true, 4, optMono, "Failed to get current user.");
    config.User = *name;
  }
  auto ids = GetUserIds(config.User, config.Group);
  CheckError(errorOf(ids), true, 4, optMono, "Failed to get user %s information.", config.User);
  // Encoded last, so that the text carries the takeover record and the user name filled in above.
  auto text = encodeConfig(config, " ");
  CheckError(errorOf(text), true, 4, optMono, "Failed to convert configuration.");
  return HandOff{*ids, config.User, std::move(*text)};
}

void removeHandOffFile(const std::string& path) {
  CheckError(DeleteTempFiles(path), false, -1, optMono,
             "Failed to delete temporary configuration file %s.", path);
}

Launched launchDaemon(HandOff& handOff, const LaunchOptions& options) {
  // Where others may rename entries, the file could be swapped for theirs before
  // the daemon reads it: refuse before anything is written.
  CheckError(checkPrivateDirectory(tempDirectory(), geteuid()), true, 4, optMono,
             "Failed to create temporary file.");
  TempFileResult file =
      CreateTempByData(handOff.text, 0600, handOff.ids.uid, handOff.ids.gid, "kelvane-");
  // Wiped whether or not the write succeeded, so a HandOff serves for one launch only.
  wipeString(handOff.text);
  if (!file.error) {
    // A failed creation can still report a path; the file has to go first, since the CheckError
    // below ends the process.
    if (!file.path.empty()) removeHandOffFile(file.path);
    CheckError(file.error, true, 4, optMono, "Failed to create temporary file.");
  }

  auto executable = options.executable.empty() ? executablePath(invocationName)
                                               : Result<std::string>(options.executable);
  if (!executable) {
    removeHandOffFile(file.path);
    CheckError(executable.error(), true, 4, optMono, "Failed to fetch kelvane exectable path.");
  }

  std::vector<std::string> argv = {*executable, "--daemon", "--config", file.path};
  // A set options.mono wins over this process's choice: false with optMono true passes no --mono.
  // A reload uses this to keep the old daemon's setting.
  if (options.mono.value_or(optMono)) argv.push_back("--mono");
  if (optShowPid) argv.push_back("--show-pid");
  const ProcAttr attr = buildProcAttr(handOff.ids.uid, handOff.ids.gid);
  // A daemon that cannot reach or remove the file would leave the keys on disk.
  if (Status reachable = checkReachableBy(tempDirectory(), attr, handOff.user, handOff.ids.uid);
      !reachable) {
    removeHandOffFile(file.path);
    CheckError(reachable, true, 4, optMono, "Failed to create temporary file.");
  }
  auto pid = startDaemonProcess(*executable, argv, attr, options.streams);
  if (!pid) {
    removeHandOffFile(file.path);
    CheckError(pid.error(), true, 4, optMono, "Failed to start daemon process.");
  }
  // Said before this process ends, so that a manager never sees a service
  // without its main process.
  if (options.announceMainPid) sdNotify("MAINPID=" + std::to_string(*pid));
  // The file stays behind on success, because the daemon has yet to read it; the path lets a
  // caller that watches the daemon remove it if the start fails.
  return Launched{*pid, file.path};
}

}  // namespace kelvane
