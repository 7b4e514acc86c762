/*
 * Prints the configuration as it stands after preprocessing and decoding. showConfig takes the
 * path from configPath, which must be set by then, completes the absent lists, deals with the pass
 * phrases and renders last. That order matters because renderConfig prints the pass phrases it is
 * given and masks nothing itself.
 */
#include "config/show_config.h"

#include <unistd.h>

#include "cli/options.h"
#include "cli/status.h"
#include "common/files.h"
#include "common/io.h"
#include "common/white_space.h"
#include "config/preprocess.h"
#include "config/read_config.h"
#include "config/record_json.h"
#include "display/json_printer.h"

namespace kelvane {
namespace {

constexpr int kDisplayWidth = 120;

// Passes each certificate entry of both sides by reference, so a visitor can change it in place.
// Absent lists are skipped.
template <typename Visit>
void forEachEntry(Config& config, Visit&& visit) {
  if (!config.Tunnels) return;
  for (auto& tunnel : *config.Tunnels) {
    for (auto* certs : {&tunnel.Listen.Certs, &tunnel.Connect.Certs}) {
      if (!*certs) continue;
      for (auto& entry : **certs) visit(entry);
    }
  }
}

bool isBlank(const std::string& text) { return trimWhiteSpace(text).empty(); }

}  // namespace

void fillAbsentLists(Config& config) {
  if (!config.Tunnels) return;
  for (auto& tunnel : *config.Tunnels) {
    if (!tunnel.Listen.Certs) tunnel.Listen.Certs.emplace();
    if (!tunnel.Listen.CACerts) tunnel.Listen.CACerts.emplace();
    if (!tunnel.Connect.Certs) tunnel.Connect.Certs.emplace();
    if (!tunnel.Connect.CACerts) tunnel.Connect.CACerts.emplace();
  }
}

bool hasPassphrases(const Config& config) {
  bool found = false;
  // The cast is needed only because forEachEntry takes a mutable record; this visitor just reads,
  // so `config` stays unchanged.
  forEachEntry(const_cast<Config&>(config),
               [&](CertKeyPair& entry) { found = found || !isBlank(entry.Passphrase); });
  return found;
}

void maskPassphrases(Config& config) {
  forEachEntry(config, [](CertKeyPair& entry) {
    // Blank pass phrases are left alone, so an unset one still shows as empty.
    if (!isBlank(entry.Passphrase)) entry.Passphrase.assign(entry.Passphrase.size(), '*');
  });
}

std::string renderConfig(const Config& config, const std::string& path, bool mono) {
  std::string out = mono ? "Configuration file: " + path + "\n"
                         : "\x1b[1;1mConfiguration file: \x1b[0m\x1b[38;5;19m" + path + "\x1b[0m\n";
  std::string json = encodeConfigForDisplay(config);
  out += mono ? PlainJSON(json, kDisplayWidth) : ColorJSON(json, "", kDisplayWidth);
  return out;
}

void showConfig() {
  auto contents = readWholeFile(configPath);
  // Ends the process on an error, so the contents are dereferenced below only when there are some;
  // the next two checks work the same way.
  CheckError(errorOf(contents), true, 3, optMono, "Failed to read configuration file: %s.",
             configPath);
  auto json = PreprocessJson(*contents, configPath);
  CheckError(errorOf(json), true, 3, optMono, "Failed to preprocess configuration file: %s.",
             configPath);
  Config config;
  CheckError(decodeConfig(*json, config), true, 3, optMono,
             "Failed to parse configuration file: %s.", configPath);
  fillAbsentLists(config);
  if (optPassphrase) {
    // Tests the real user ID, not the effective one, so a set-user-ID start does not count as
    // root.
    if (hasPassphrases(config) && ::getuid() != 0) {
      OutputError(true, 3, optMono, "Displaying pass phrases requires running as root.");
    }
  } else {
    maskPassphrases(config);
  }
  writeOut(renderConfig(config, configPath, optMono));
}

}  // namespace kelvane
