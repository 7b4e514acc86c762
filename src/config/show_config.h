#pragma once

#include <string>

#include "common/error.h"
#include "config/records.h"

namespace kelvane {

// Gives every tunnel side an empty "certs" and "ca" list where the file left
// them out, so that they show as [] rather than null.
void fillAbsentLists(Config& config);

// Whether any certificate entry of either side has a pass phrase that is not
// blank.
bool hasPassphrases(const Config& config);

// Replaces every pass phrase that is not blank by one "*" per byte.
void maskPassphrases(Config& config);

// The display: the header line naming `path` and the record as indented JSON,
// printed plain with `mono` or coloured, 120 columns wide.
std::string renderConfig(const Config& config, const std::string& path, bool mono);

// The "showcfg" mode: reads configPath afresh, decodes it into a fresh record
// (never appConfig), shows the fields a user writes, masks pass phrases unless --passphrase (root
// only when any would be shown) and prints it. Failures end the process with code 3.
void showConfig();

}  // namespace kelvane
