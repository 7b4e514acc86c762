#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "cli/format.h"
#include "common/error.h"
#include "config/records.h"
#include "sys/password.h"

namespace kelvane {

// Where loading reports a warning (format, arguments, optional error) and
// how it asks for a pass phrase; injected so the logic can be tested.
struct LoadHooks {
  std::function<void(std::string_view format, std::span<const FormatArg> args, const Error* error)>
      warn;
  std::function<PasswordAnswer(const std::string& prompt)> askPassphrase;
};

// A certificate, key or CA file name as loading resolves it: trimmed; a name
// starting with "/" as it is; any other joined to the directory of
// `configPath` and cleaned. Empty when the trimmed name is empty.
std::string resolveFileName(std::string_view name, const std::string& configPath);

// A listen or connect address as loading resolves it: "unix:PATH" with a relative
// PATH gets PATH joined to the directory of `configPath` and cleaned, as file
// names do (without their trimming: a socket path is taken as written); any
// other address, an absolute or empty PATH included, stays as it is.
std::string resolveUnixAddress(std::string_view address, const std::string& configPath);

// Reads every certificate, key and CA file the tunnels name into `config`,
// tunnel by tunnel, testing each certificate entry (asking for a pass phrase
// after a wrong one, at most twice) and each CA file. Stops after the first
// tunnel in which anything failed, once all its warnings are out, and returns
// false then. Relative Unix socket addresses are resolved with
// resolveUnixAddress from the configuration's absolute path, so that the daemon
// finds them from any working directory.
bool loadFilesCore(Config& config, const std::string& configPath, const LoadHooks& hooks);

// loadFilesCore on appConfig with the status lines on standard error and the
// prompt on the terminal; a failure ends the process with code 2 ("Failed
// read certiticate or private key files.").
void loadFiles();

}  // namespace kelvane
