#include "sys/proc_attr.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cli/build_number.h"

KELVANE_REVISION_STAMP("$Rev: 5347 $");

namespace kelvane {

bool holdsBindServiceCapability(pid_t pid) {
  // capget reads any process's sets, where /proc may hide them (hidepid).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, pid};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  static_assert(CAP_NET_BIND_SERVICE < 32, "the capability sits in the first word");
  return (data[0].permitted & (1u << CAP_NET_BIND_SERVICE)) != 0;
}

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) {
  return buildProcAttr(uid, gid, geteuid(), holdsBindServiceCapability());
}

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid, uid_t euid, bool holdsBindService) {
  const bool root = euid == 0;
  // A root whose bounding set lacks the capability cannot hand it on: asking
  // for it would make the child's capset fail and refuse every start.
  return ProcAttr{uid, gid, root, root && uid != 0 && holdsBindService};
}

}  // namespace kelvane
