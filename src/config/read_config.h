#pragma once

#include <string>

#include "common/error.h"
#include "config/records.h"

namespace kelvane {

// The one configuration of the process and the path it was read from. Written
// only by the main thread before any tunnel runs; read-only afterwards.
extern Config appConfig;
extern std::string configPath;

// Reads, preprocesses and decodes the file at `path` into `config`. Failures
// to query or read the file come back unchanged (a missing file stays
// recognisable); a directory is refused with "<path> isn't a file".
Status ReadConfigFile(Config& config, const std::string& path);

// Fills appConfig and configPath from optConfig or from the first of
// ~/kelvane.json, <executable directory>/kelvane.json and
// /etc/kelvane/config.json that exists. Every failure ends the process.
void readConfig();

}  // namespace kelvane
