#include "ctl/check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/status.h"
#include "common/files.h"
#include "common/paths.h"
#include "common/secret.h"
#include "config/load_files.h"
#include "config/preprocess.h"
#include "config/read_config.h"
#include "config/unknown_keys.h"
#include "daemon/launch.h"
#include "sys/dir_access.h"
#include "sys/proc_attr.h"
#include "sys/temp_file.h"
#include "tls/cert_days.h"
#include "tls/client_tls.h"
#include "tls/custom_settings.h"
#include "tls/server_tls.h"
#include "tls/tls_settings.h"

namespace kelvane {
namespace {

// A certificate that ends within this many days is worth a warning.
constexpr int kExpiryWarningDays = 14;
// The overflow id that NFS and user namespaces map strangers to.
constexpr uid_t kOverflowUid = 65534;

template <typename... Args>
void warn(std::string_view format, Args&&... args) {
  OutputError(false, -1, optMono, format, std::forward<Args>(args)...);
}

// The decoder ignores keys that name no field, so a misspelt one changes
// nothing without a word: name each with the line it came from.
void warnUnknownKeys(const std::string& path) {
  auto contents = readSecretFile(path);
  if (!contents) return;
  std::vector<LineOrigin> origins;
  auto json = preprocessWithOrigins(*contents, path, origins);
  wipeString(*contents);
  if (!json) return;
  for (const UnknownKey& key : findUnknownKeys(*json)) {
    const LineOrigin* origin = originOf(origins, key.offset);
    if (origin) {
      warn("The key %s names no setting and is ignored: line %d of file %s.", key.where,
           origin->line, origin->path);
    } else {
      warn("The key %s names no setting and is ignored.", key.where);
    }
  }
  wipeString(*json);
}

bool asksForCertificate(const std::string& policy) {
  return policy == "any" || policy == "required" || policy == "request" || policy == "optional";
}

void warnPolicy(const TCPListen& listen, const std::string& label) {
  const std::string policy = lowerUnicode(listen.ClientAuth);
  if (!listen.ClientAuth.empty() && policy != "none" && !asksForCertificate(policy)) {
    warn(
        "Tunnel %s client-auth \"%s\" is none of any, required, request and optional: "
        "no client certificate is asked for.",
        label, listen.ClientAuth);
  }
  if (listen.ClientVerify == "cert" && !asksForCertificate(policy)) {
    warn(
        "Tunnel %s client-verify \"cert\" has no effect: its client-auth asks for no "
        "certificate.",
        label);
  }
}

void warnExpiry(const OptionalList<CertKeyPair>& certs, const std::string& label, std::time_t now) {
  if (!certs) return;
  for (const CertKeyPair& pair : *certs) {
    auto days = daysLeft(pair.CertPem, now);
    if (!days) continue;
    if (*days < 0) {
      warn("Tunnel %s certificate %s has expired.", label, pair.CertFile);
    } else if (*days < kExpiryWarningDays) {
      warn("Tunnel %s certificate %s expires in %d days.", label, pair.CertFile,
           static_cast<int64_t>(*days));
    }
  }
}

// Builds what the daemon builds for each tunnel before it listens, with the
// daemon's texts for what would stop it.
void buildTunnel(const Tunnel& tunnel) {
  const std::string label = tunnel.Name();
  if (tunnel.Connect.ConnectTLS) {
    TlsSettings throwaway;
    CheckError(applyCustom(tunnel.Connect.Custom, throwaway), true, 2, optMono,
               "Tunnel %s connect settings is invalid.", label);
    (void)buildBackendRoots(tunnel.Connect);
  }
  if (tunnel.Listen.Certs && !tunnel.Listen.Certs->empty()) {
    ServerTlsBuild build = buildServerTls(tunnel.Listen, label);
    if (build.outcome == ServerTlsBuild::Outcome::kInvalidCustom) {
      CheckError(build.error, true, 2, optMono, "Tunnel %s listen settings is invalid.", label);
    }
    if (build.outcome == ServerTlsBuild::Outcome::kFailed) {
      CheckError(build.error, true, 4, optMono, "Failed to start tunnel: %s.", label);
    }
  }
  // A Unix socket's address has no port to pick.
  if (tunnel.Listen.Port == 0 && !tunnel.Listen.Addr.starts_with("unix:")) {
    warn("Tunnel %s listens on port 0: the system picks a different port at each start.", label);
  }
  const bool tlsListener = tunnel.Listen.Certs && !tunnel.Listen.Certs->empty();
  if (tunnel.Listen.DialAfterHandshake.value_or(false) && !tlsListener) {
    warn("Tunnel %s dial-after-handshake has no effect: its listen side has no TLS handshake.",
         label);
  }
}

// Session ticket keys decrypt every session they protected: a file others may
// read gives those sessions away, and on a plain listener the keys do nothing.
void warnTicketKeys(const TCPListen& listen, const std::string& label) {
  if (!listen.TicketKeys.has_value()) return;
  if (!listen.Certs || listen.Certs->empty()) {
    warn("Tunnel %s ticket-keys has no effect: its listen side has no certificates, no TLS.",
         label);
  }
  struct stat st {};
  if (::stat((*listen.TicketKeys).c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    warn(
        "Tunnel %s ticket-keys file %s is open to its group or others (mode %s): whoever reads "
        "it can decrypt the sessions its keys protect.",
        label, *listen.TicketKeys, std::string(mode));
  }
}

// Whether the process of /proc/<pid> is a kelvane daemon. Its executable's link
// needs the right to trace it, which a root without CAP_SYS_PTRACE (a service's
// bounding set) lacks; then the command line the launch gave it tells.
bool isKelvaneDaemon(const std::string& dir) {
  char exe[4096];
  const ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) {
    const std::string_view path(exe, static_cast<size_t>(n));
    return path.ends_with("/kelvane") || path.ends_with("/kelvane (deleted)");
  }
  if (errno != EACCES) return false;
  auto cmdline = readWholeFile(dir + "/cmdline");
  if (!cmdline) return false;
  const std::string_view text(*cmdline);
  const size_t end = text.find('\0');
  if (end == std::string_view::npos) return false;
  const std::string_view program = text.substr(0, end);
  return (program == "kelvane" || program.ends_with("/kelvane")) &&
         text.substr(end + 1).starts_with(std::string_view("--daemon\0", 9));
}

// Another service's processes running as the daemon's user can read the
// hand-off file, which holds the keys, while it waits for the daemon.
std::vector<pid_t> othersRunningAs(uid_t uid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    struct stat st {};
    const std::string dir = std::string("/proc/") + entry->d_name;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid || isKelvaneDaemon(dir)) continue;
    found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

void warnSharedUser(const HandOff& handOff) {
  const uid_t uid = handOff.ids.uid;
  if (uid == 0 || uid == ::getuid()) return;
  if (handOff.user == "nobody" || uid == kOverflowUid) {
    warn("User %s is shared with other services, which can read the keys handed to the daemon.",
         handOff.user);
    return;
  }
  const std::vector<pid_t> others = othersRunningAs(uid);
  if (!others.empty()) {
    warn(
        "User %s also runs other processes (pid %d), which can read the keys handed to the "
        "daemon.",
        handOff.user, static_cast<int64_t>(others.front()));
  }
}

void warnTempDirectory(const HandOff& handOff) {
  const std::string dir = tempDirectory();
  Status status = checkPrivateDirectory(dir, ::geteuid());
  if (status) {
    // The launch gives the file to the daemon's user.
    status = checkReachableBy(dir, buildProcAttr(handOff.ids.uid, handOff.ids.gid), handOff.user,
                              handOff.ids.uid);
  }
  CheckError(status, false, -1, optMono,
             "A start would refuse the temporary directory %s (set TMPDIR).", dir);
}

// What the daemon would refuse when it opens its control socket, with its line.
void checkControlPath(const std::string& path, uid_t daemonUid) {
  struct stat st {};
  std::string problem;
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    problem = "the path is empty or longer than " +
              std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
  } else if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      problem = "it exists and is not a socket";
    } else if (st.st_uid != 0 && st.st_uid != daemonUid) {
      problem = "it belongs to user id " + std::to_string(st.st_uid);
    }
  }
  if (!problem.empty()) {
    CheckError(Error(problem), true, 4, optMono, "Failed to open the control socket %s.", path);
  }
}

}  // namespace

void runCheck() {
  readConfig();
  // Named as the preprocessor's own diagnostics name it.
  auto absolute = absolutePath(configPath);
  warnUnknownKeys(absolute ? *absolute : configPath);
  loadFiles();
  const std::time_t now = std::time(nullptr);
  if (appConfig.Tunnels) {
    for (const Tunnel& tunnel : *appConfig.Tunnels) {
      const std::string label = tunnel.Name();
      warnPolicy(tunnel.Listen, label);
      warnExpiry(tunnel.Listen.Certs, label, now);
      warnTicketKeys(tunnel.Listen, label);
      if (tunnel.Connect.ConnectTLS) warnExpiry(tunnel.Connect.Certs, label, now);
      buildTunnel(tunnel);
    }
  }
  HandOff handOff = prepareHandOff(appConfig);
  wipeString(handOff.text);
  warnSharedUser(handOff);
  warnTempDirectory(handOff);
  if (appConfig.Control.has_value()) checkControlPath(*appConfig.Control, handOff.ids.uid);
}

}  // namespace kelvane
