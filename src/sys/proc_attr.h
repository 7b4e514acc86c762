#pragma once

#include <sys/types.h>

#include <cstdint>

namespace kelvane {

// What the daemon's child process applies before it runs the program: the ids to
// switch to, whether the supplementary groups become {gid} alone, and whether
// CAP_NET_BIND_SERVICE is kept across the switch, so that an unprivileged daemon
// can still listen on ports below 1024.
struct ProcAttr {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool setGroups = false;
  bool keepBindService = false;
};

// The attributes for the ids, as this process (judged by its effective user id
// and its permitted capabilities) may apply them: only root can replace the
// supplementary groups, and only root switching to another user, while it holds
// CAP_NET_BIND_SERVICE itself, has that capability to keep.
ProcAttr buildProcAttr(uint32_t uid, uint32_t gid);
ProcAttr buildProcAttr(uint32_t uid, uint32_t gid, uid_t euid, bool holdsBindService);

// Whether CAP_NET_BIND_SERVICE is in the permitted set of process `pid`
// (0: this thread).
bool holdsBindServiceCapability(pid_t pid = 0);

}  // namespace kelvane
