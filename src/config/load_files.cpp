/*
 * Fills the configuration in place with what its tunnels name on disk: certificates, keys, CA
 * files and ticket keys. loadFiles binds the hooks to the terminal and calls loadFilesCore, which
 * passes the tunnels in turn to one Loader. Inside a tunnel a failure doesn't stop the work:
 * warn() reports it and sets failed_, which loadTunnel clears at its start and reads at its end.
 * File names are replaced by their resolved form, so messages that need the user's spelling copy
 * it first.
 */
#include "config/load_files.h"

#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/secret.h"
#include "common/white_space.h"
#include "config/read_config.h"
#include "tls/ca_pool.h"
#include "tls/custom_settings.h"
#include "tls/key_pair.h"
#include "tls/ticket_keys.h"

namespace kelvane {
namespace {

// The texts of one side's messages.
struct SideTexts {
  // Both "required" texts take the tunnel index, its label and the entry index, counted from 0:
  // the second entry of the first tunnel, labelled web, gives "0:web - 1".
  const char* certRequired;
  const char* certUnreadable;
  const char* keyRequired;
  const char* keyUnreadable;
  const char* buildFailed;
};

// Filled by position, and all five fields have the same type, so a swapped pair would still
// compile; keep the order of SideTexts.
constexpr SideTexts kServerTexts = {
    "The server certificate file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};

constexpr SideTexts kClientTexts = {
    "The client certificate file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

// Builds are tried at most this often; a prompt follows each failed one with
// the wrong-pass-phrase error except the last, whose answer could not change
// the outcome any more.
constexpr int kMaxBuilds = 3;

class Loader {
 public:
  Loader(const std::string& configPath, const LoadHooks& hooks)
      : configPath_(configPath), hooks_(hooks) {
    auto absolute = absolutePath(configPath);
    absoluteConfigPath_ = absolute ? *absolute : configPath;
  }

  // Handles one tunnel; false when anything in it failed.
  bool loadTunnel(Tunnel& tunnel, int index) {
    failed_ = false;
    const std::string label = tunnel.Name();
    TCPListen& listen = tunnel.Listen;
    const std::string policy = lowerUnicode(trimWhiteSpace(listen.ClientAuth));
    const bool hasCerts = listen.Certs && !listen.Certs->empty();
    const bool hasCa = listen.CACerts && !listen.CACerts->empty();
    if (hasCerts && !hasCa && (policy == "any" || policy == "optional" || policy == "required")) {
      warn("The CA certificate is required to validate client certificates: %d:%s.",
           {index, label});
    }
    loadEntries(listen.Certs, index, label, kServerTexts);
    loadCaFiles(listen.CACerts, listen.CADatas);
    if (listen.TicketKeys.has_value()) loadTicketKeys(listen);
    // Connect-side files are neither read nor resolved unless the tunnel connects over TLS.
    if (tunnel.Connect.ConnectTLS) {
      loadEntries(tunnel.Connect.Certs, index, label, kClientTexts);
      loadCaFiles(tunnel.Connect.CACerts, tunnel.Connect.CADatas);
    }
    // The daemon opens these sockets itself, so they are made absolute.
    listen.Addr = resolveUnixAddress(listen.Addr, absoluteConfigPath_);
    tunnel.Connect.Addr = resolveUnixAddress(tunnel.Connect.Addr, absoluteConfigPath_);
    return !failed_;
  }

 private:
  void warn(std::string_view format, std::vector<FormatArg> args, const Error* error = nullptr) {
    failed_ = true;
    hooks_.warn(format, args, error);
  }

  // Reads a named file into `text`, storing the resolved name; an empty name
  // is reported and nothing is stored.
  void loadFile(std::string& name, std::string& text, const char* required, const char* unreadable,
                int tunnelIndex, const std::string& label, int entryIndex) {
    std::string resolved = resolveFileName(name, configPath_);
    if (resolved.empty()) {
      warn(required, {tunnelIndex, label, entryIndex});
      return;
    }
    auto contents = readSecretFile(resolved);
    name = resolved;
    if (!contents) {
      // Drops earlier text, so that the build that follows can't use a PEM that doesn't belong to
      // the unreadable file.
      text.clear();
      warn(unreadable, {resolved}, &contents.error());
      return;
    }
    text = std::move(*contents);
  }

  void loadEntries(OptionalList<CertKeyPair>& certs, int tunnelIndex, const std::string& label,
                   const SideTexts& texts) {
    if (!certs) return;
    for (size_t i = 0; i < certs->size(); ++i) {
      CertKeyPair& entry = (*certs)[i];
      // Messages about the entry name it as the user wrote it.
      const std::string writtenCert = entry.CertFile;
      const std::string writtenKey = entry.KeyFile;
      const int entryIndex = static_cast<int>(i);
      loadFile(entry.CertFile, entry.CertPem, texts.certRequired, texts.certUnreadable, tunnelIndex,
               label, entryIndex);
      loadFile(entry.KeyFile, entry.KeyPem, texts.keyRequired, texts.keyUnreadable, tunnelIndex,
               label, entryIndex);
      // Runs even after a failed read, so one entry can give up to three warnings: certificate,
      // key and build.
      if (Status built = buildWithRetries(entry, writtenKey); !built) {
        warn(texts.buildFailed, {writtenCert}, &built.error());
      }
    }
  }

  Status buildWithRetries(CertKeyPair& entry, const std::string& writtenKey) {
    Error last;
    for (int build = 1; build <= kMaxBuilds; ++build) {
      auto pair = X509KeyPair(entry.CertPem, entry.KeyPem, entry.Passphrase);
      if (pair) return {};
      last = pair.error();
      // Only the wrong-pass-phrase error leads to a prompt; another ends the loop at once. With
      // three such errors, builds 1 and 2 are each followed by a prompt and build 3 leaves here,
      // so its error is returned.
      if (last.text() != kWrongPassphraseText || build == kMaxBuilds) break;
      const FormatArg args[] = {writtenKey};
      PasswordAnswer answer = hooks_.askPassphrase(formatMessage("Enter %s pass phrase: ", args));
      if (answer.error) {
        wipeString(entry.Passphrase);
        entry.Passphrase = answer.answer;
      }
      wipeString(answer.answer);
    }
    return fail(last);
  }

  // Reads and checks the listen side's session ticket keys here, where the
  // other key files are read, and keeps them in the form the daemon takes.
  void loadTicketKeys(TCPListen& listen) {
    std::string resolved = resolveFileName(*listen.TicketKeys, configPath_);
    // Nothing is stored until the file has been read and checked, so a failure leaves the name and
    // the data as they were.
    auto keys = readTicketKeysFile(resolved);
    if (!keys) {
      warn("Failed to read session ticket keys file: %s.", {resolved}, &keys.error());
      return;
    }
    listen.TicketKeys.value = std::move(resolved);
    listen.TicketKeysData.value = encodeTicketKeys(*keys);
  }

  // Tries the certificates of each file in a scratch store that serves only as a test; the PEM
  // text is what is kept. A bad file is reported and skipped. The old items are replaced in any
  // case, by an empty list when no names are set.
  void loadCaFiles(OptionalList<std::string>& names, OptionalList<CertItem>& items) {
    std::vector<CertItem> loaded;
    X509StorePtr scratch = newCaStore();
    if (names) {
      for (std::string& name : *names) {
        // A blank name becomes the empty one, which no read finds; kept as written
        // it would name a file of blanks in the working directory.
        name = resolveFileName(name, configPath_);
        auto contents = readWholeFile(name);
        if (!contents) {
          warn("Failed to read CA certificate file: %s.", {name}, &contents.error());
          continue;
        }
        if (!scratch || !addPemCertificates(scratch.get(), *contents)) {
          warn("Falied to load CA certificate file: %s.", {name});
          continue;
        }
        loaded.push_back(CertItem{name, std::move(*contents)});
      }
    }
    items = std::move(loaded);
  }

  const std::string& configPath_;
  std::string absoluteConfigPath_;
  const LoadHooks& hooks_;
  bool failed_ = false;
};

}  // namespace

// With the configuration /etc/k/a.conf, " tls/x.pem " gives /etc/k/tls/x.pem and "/x.pem" stays as
// it is. A blank name must be caught before front(), which needs a character.
std::string resolveFileName(std::string_view name, const std::string& configPath) {
  std::string_view trimmed = trimWhiteSpace(name);
  if (trimmed.empty()) return "";
  if (trimmed.front() == '/') return std::string(trimmed);
  return joinPath(dirName(configPath), trimmed);
}

std::string resolveUnixAddress(std::string_view address, const std::string& configPath) {
  constexpr std::string_view kUnix = "unix:";
  if (!address.starts_with(kUnix)) return std::string(address);
  const std::string_view path = address.substr(kUnix.size());
  // The empty test comes first, as front() needs a character. With /etc/k/a.conf, unix:run/s
  // becomes unix:/etc/k/run/s.
  if (path.empty() || path.front() == '/') return std::string(address);
  return std::string(kUnix) + joinPath(dirName(configPath), path);
}

bool loadFilesCore(Config& config, const std::string& configPath, const LoadHooks& hooks) {
  if (!config.Tunnels) return true;
  Loader loader(configPath, hooks);
  for (size_t i = 0; i < config.Tunnels->size(); ++i) {
    // Tunnels before the failed one keep what was loaded, and the failed one may be partly filled,
    // so a false return can leave the configuration changed.
    if (!loader.loadTunnel((*config.Tunnels)[i], static_cast<int>(i))) return false;
  }
  return true;
}

void loadFiles() {
  LoadHooks hooks;
  // Each warning is written as it arises, so all of them precede the final error below.
  hooks.warn = [](std::string_view format, std::span<const FormatArg> args, const Error* error) {
    emitStatusLine(formatStatusLine(false, -1, optMono, format, args, error), false, -1);
  };
  hooks.askPassphrase = [](const std::string& prompt) { return GetPassword(prompt, 2); };
  if (!loadFilesCore(appConfig, configPath, hooks)) {
    OutputError(true, 2, optMono, "Failed read certiticate or private key files.");
  }
}

}  // namespace kelvane
