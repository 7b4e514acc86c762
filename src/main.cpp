/*
 * Runs as the starting process or, with --daemon, as the daemon it launched. The starter loads the
 * configuration and its files and hands them over; the daemon reads that hand-off and serves.
 */
#include <unistd.h>

#include "cli/banner.h"
#include "cli/options.h"
#include "cli/status.h"
#include "cli/usage.h"
#include "common/io.h"
#include "common/secret.h"
#include "config/load_files.h"
#include "config/read_config.h"
#include "config/show_config.h"
#include "daemon/launch.h"
#include "daemon/service.h"
#include "tls/providers.h"

using namespace kelvane;

int main(int argc, char** argv) {
  detectJournal();
  parseOptions(argc, argv);
  // Legacy-encrypted keys need OpenSSL's legacy provider (DES-CBC).
  (void)loadOpenSslProviders();
  if (!optDaemon) showVersion();
  writeOut("\n");
  if (optHelp) {
    showUsage();
  } else if (!optVersion) {
    readConfig();
    if (optShowCfg) {
      showConfig();
    } else if (optDaemon) {
      if (optConfig.empty())
        OutputError(true, 1, optMono, "The %s option is required.", "--config");
      // Only after readConfig has read it, and before runDaemon, which never returns.
      removeHandOffFile(optConfig);
      runDaemon(appConfig);
    } else {
      loadFiles();
      HandOff handOff = prepareHandOff(appConfig);
      if (optForeground) {
        // The foreground run serves from appConfig, whose user prepareHandOff has filled in, and
        // needs no text.
        wipeString(handOff.text);
        runDaemon(appConfig);
      }
      launchDaemon(handOff);
    }
  }
  writeOut("\n");
  ::_exit(0);
}
