/*
 * Finds the JSON configuration, decodes it and keeps it, with its path, for the rest of the
 * process. readConfig settles the path, either the one given as an option or the first candidate
 * that exists, and ReadConfigFile takes the text through reading, preprocessing and decoding.
 */
#include "config/read_config.h"

#include <sys/stat.h>

#include "cli/build_number.h"
#include "cli/options.h"
#include "cli/status.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/secret.h"
#include "config/preprocess.h"
#include "config/record_json.h"
#include "sys/exec_dir.h"
#include "sys/home_dir.h"

KELVANE_REVISION_STAMP("$Rev: 5502 $");

namespace kelvane {

Config appConfig;
std::string configPath;

Status ReadConfigFile(Config& config, const std::string& path) {
  auto st = statPath(path);
  if (!st) return fail(st.error());
  if (S_ISDIR(st->st_mode)) return fail(path + " isn't a file");
  // The texts may hold keys and pass phrases (the daemon's hand-off does).
  auto contents = readSecretFile(path);
  if (!contents) return fail(contents.error());
  auto json = PreprocessJson(*contents, path);
  // Wiped before the preprocessing result is checked, so that the error return below is covered
  // too; the decoded text is likewise wiped before its status is returned.
  wipeString(*contents);
  if (!json) return fail(json.error());
  Status status = decodeConfig(*json, config);
  wipeString(*json);
  return status;
}

void readConfig() {
  if (!optConfig.empty()) {
    configPath = optConfig;
    auto absolute = absolutePath(optConfig);
    CheckError(errorOf(absolute), true, 1, optMono,
               "Cannot get the absolute path to configuration file: %s.", optConfig);
    CheckError(ReadConfigFile(appConfig, *absolute), true, 3, optMono,
               "Failed to read configuration file: %s.", *absolute);
    return;
  }

  std::vector<std::string> candidates;
  auto home = HomeDir();
  // Without a home directory this candidate is left out and the search goes on with the remaining
  // ones; the executable's directory is handled the same way.
  if (!CheckError(errorOf(home), false, -1, optMono, "Failed to fetch home path.")) {
    candidates.push_back(joinPath(*home, "kelvane.json"));
  }
  auto execDir = ExecDir(invocationName);
  if (!CheckError(errorOf(execDir), false, -1, optMono, "Failed to fetch executable path.")) {
    candidates.push_back(joinPath(*execDir, "kelvane.json"));
  }
  candidates.push_back("/etc/kelvane/config.json");

  for (const auto& candidate : candidates) {
    Status status = ReadConfigFile(appConfig, candidate);
    if (status) {
      configPath = candidate;
      return;
    }
    // Only a missing file moves the search on. A candidate that exists but can't be read or
    // decoded ends the process, so a broken file in the home directory is not silently replaced by
    // the one in /etc.
    if (status.error().isNotFound()) continue;
    CheckError(status, true, 3, optMono, "Failed to read configuration file: %s.", candidate);
  }
  OutputError(true, 2, optMono, "Cannot find configuration file.");
}

}  // namespace kelvane
