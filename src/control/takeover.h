#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "control/async_lines.h"
#include "control/unix_socket.h"
#include "net/unix_listener.h"
#include "observe/metrics_registry.h"

// The reload by takeover, both halves. kelvanectl reload (root) asks the
// running daemon for what it serves from, starts the new daemon with it, and
// tells each side when the other is done. Lines end in "\n"; "+fd" marks a
// line that carries one descriptor (SCM_RIGHTS) with its first byte.
//
// kelvanectl -> old daemon, on the control socket:
//   takeover [S]               S: the seconds kelvanectl waits for the new daemon
// old daemon -> kelvanectl (or one "error: ..." line):
//   pid P
//   output +fd | errors +fd    its standard output and standard error
//   mono 0|1                   its colour choice
//   notify PATH                its NOTIFY_SOCKET, when set
//   listener ADDRESS +fd       each accepting tunnel listener, TCP or Unix
//   socket-file DEV INO PATH   each Unix socket file it made or adopted
//   tickets HEX ADDRESS        the session ticket keys of a TLS listener
//   metrics ADDRESS +fd        the scrape endpoint's listener
//   control +fd                the control socket
//   end
// new daemon <-> kelvanectl, on a socket pair named in the hand-off:
//   new: "ready N" (N: listeners it opened itself) or "failed REASON"
//   kelvanectl: "committed"; new: "accepting", once it takes clients and
//   requests beside the old daemon
// kelvanectl -> old daemon: "commit P" (the new daemon P listens on every
//   tunnel and accepts) or "abort REASON". A commit is answered by "counts
//   TOTALS" lines and "done", after which the old daemon stops accepting and
//   drains; an abort, a hang-up or no word within S seconds leaves it serving
//   as before. The new daemon is committed first, so that kelvanectl ending
//   at any step leaves one daemon accepting, or both.
// kelvanectl -> new daemon: the "counts TOTALS" lines, then "counted"; new:
//   "serving", once it answers scrapes with counters that start from them.
namespace kelvane {

inline constexpr std::string_view kErrorRootOnly =
    "error: only root takes the listeners over (kelvanectl reload as root)";
inline constexpr std::string_view kErrorForeground =
    "error: this instance runs in the foreground and cannot be reloaded; restart it";

// Whether a peer of `peerUid` may take the listeners of this process over:
// root, or this process's own user when the process holds no privilege beyond
// it (not root, no capability permitted), since such a peer could gain nothing.
bool mayTakeOver(uid_t peerUid);

// One tunnel's counts as the text of a "counts" line, and back; none for a
// text that is not one.
std::string encodeTotals(const TunnelTotals& totals);
std::optional<TunnelTotals> decodeTotals(std::string_view text);

// What kelvanectl received from the old daemon, line by line.
struct Handover {
  pid_t pid = 0;
  UniqueFd output;
  UniqueFd errors;
  bool mono = false;
  std::optional<std::string> notifySocket;
  std::vector<std::pair<std::string, UniqueFd>> listeners;
  std::vector<SocketFile> socketFiles;
  std::vector<std::pair<std::string, std::string>> tickets;  // address, keys (bytes)
  std::optional<std::pair<std::string, UniqueFd>> metrics;
  UniqueFd control;
  bool ended = false;  // "end" came: nothing was lost on the way

  // Takes one answer line in; an error for a line that is none of the above.
  Status take(ReceivedLine& line);
  Handover() = default;
  Handover(Handover&&) = default;
  Handover& operator=(Handover&&) = default;
  // Wipes the keys.
  ~Handover();
};

// The hand-off's takeover record for the new daemon: the numbers the
// descriptors of `handover` keep in it, the keys, `reportFd` and the seconds
// kelvanectl waits.
std::string takeoverRecord(const Handover& handover, int reportFd, int waitSeconds);

// The new daemon's half: what the record names, taken piece by piece as the
// tunnels, the metrics endpoint and the control socket open.
class Adoption {
 public:
  // Parses the record; the descriptors it names are this process's from here.
  static Result<std::unique_ptr<Adoption>> fromRecord(std::string_view record);
  ~Adoption();
  Adoption(const Adoption&) = delete;
  Adoption& operator=(const Adoption&) = delete;

  pid_t previousPid() const { return previousPid_; }
  // The listener handed over for `address`, now `acceptor`'s; an error when
  // none was (the old daemon ended first, or the address is new). Thread-safe.
  Status adoptListener(const std::string& address, asio::ip::tcp::acceptor& acceptor);
  // The keys of the listener handed over for `address`, taken once. Thread-safe.
  std::optional<std::string> takeTickets(const std::string& address);
  // The metrics listener, when it was handed over for `address`.
  UniqueFd takeMetrics(const std::string& address);
  UniqueFd takeControl();
  // After every listener is open: closes those the new configuration no
  // longer has; their Unix socket files are removed once this daemon serves.
  void dropUnclaimed();

  // On the first loop, once `opened` listeners are open (tunnels, metrics and
  // control socket): says "ready N" (N: those not handed over) to kelvanectl,
  // then waits for its "committed", as long as kelvanectl waits. An error
  // when kelvanectl gave up, ended or said anything else: the old daemon
  // then goes on alone.
  asio::awaitable<Status> awaitCommit(asio::any_io_executor executor, size_t opened);
  // After the commit, once this daemon accepts and answers requests: says
  // "accepting", then takes the old daemon's counts up to "counted". An
  // error when kelvanectl ended or stalled on the way.
  asio::awaitable<Result<std::vector<TunnelTotals>>> awaitCounts();
  asio::awaitable<void> reportFailure(asio::any_io_executor executor, std::string reason);
  // Once this daemon serves: removes the dropped socket files, says "serving".
  asio::awaitable<void> confirmServing();

 private:
  Adoption() = default;
  std::mutex mutex_;
  pid_t previousPid_ = 0;
  std::map<std::string, UniqueFd> listeners_;
  std::map<std::string, std::string> tickets_;
  std::vector<SocketFile> socketFiles_;
  std::optional<std::pair<std::string, UniqueFd>> metrics_;
  UniqueFd control_;
  UniqueFd reportFd_;
  std::unique_ptr<ControlSocket> report_;
  size_t adopted_ = 0;
  int waitSeconds_ = 60;
};

}  // namespace kelvane

namespace kelvane {

class DaemonControl;

// The old daemon's half, on the first loop: answers a "takeover" request of
// `peer` on `socket` and sees it through to the commit or its failure.
asio::awaitable<void> handOver(DaemonControl& control, std::shared_ptr<ControlSocket> socket,
                               PeerIds peer, std::chrono::seconds wait);

}  // namespace kelvane
