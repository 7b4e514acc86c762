#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"
#include "sys/proc_attr.h"

namespace kelvane {

// Starts `executable` with `argv`, this process's environment, working directory
// and standard streams, and `attr` applied before the program runs. The child
// inherits no descriptor beyond 0-2 and stays in this session and process group.
// Returns its pid once the program runs, without waiting for it; when a step of the
// start fails, the child is reaped and the error reads "fork/exec <path>: <reason>"
// with that step's errno.
Result<pid_t> startDaemonProcess(const std::string& executable,
                                 const std::vector<std::string>& argv, const ProcAttr& attr);

}  // namespace kelvane
