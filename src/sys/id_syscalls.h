#pragma once

#include <sys/syscall.h>

namespace kelvane {

// The system calls that change a forked child's groups and ids. glibc's wrappers
// make every thread of the process follow the change; a child has one thread, so
// the plain system calls are the whole job.
#ifdef SYS_setuid32  // 32-bit ABIs keep 16-bit ids on the unsuffixed calls.
inline constexpr long kSysSetGroups = SYS_setgroups32;
inline constexpr long kSysSetGid = SYS_setgid32;
inline constexpr long kSysSetUid = SYS_setuid32;
#else
inline constexpr long kSysSetGroups = SYS_setgroups;
inline constexpr long kSysSetGid = SYS_setgid;
inline constexpr long kSysSetUid = SYS_setuid;
#endif

}  // namespace kelvane
