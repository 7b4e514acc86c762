#include "sys/proc_attr.h"

#include <unistd.h>

#include "cli/build_number.h"

KELVANE_REVISION_STAMP("$Rev: 5347 $");

namespace kelvane {

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid) { return buildProcAttr(uid, gid, geteuid()); }

ProcAttr buildProcAttr(uint32_t uid, uint32_t gid, uid_t euid) {
  const bool root = euid == 0;
  return ProcAttr{uid, gid, root, root && uid != 0};
}

}  // namespace kelvane
