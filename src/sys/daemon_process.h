#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sys/proc_attr.h"

namespace kelvane {

// What a started program gets in place of this process's own: its standard
// streams (-1 keeps this process's), descriptors it inherits beside them (each
// at its own number, which must be above 2) and its environment.
struct ChildStreams {
  int input = -1;
  int output = -1;
  int errors = -1;
  std::vector<int> inherited;
  std::optional<std::vector<std::string>> environment;  // none: this process's
};

// Starts `executable` with `argv`, this process's environment, working directory
// and standard streams (or those of `streams`), and `attr` applied before the
// program runs. The child inherits no descriptor beyond 0-2 but those `streams`
// names, and stays in this session and process group.
// Returns its pid once the program runs, without waiting for it; when a step of the
// start fails, the child is reaped and the error reads "fork/exec <path>: <reason>"
// with that step's errno.
Result<pid_t> startDaemonProcess(const std::string& executable,
                                 const std::vector<std::string>& argv, const ProcAttr& attr,
                                 const ChildStreams& streams = {});

}  // namespace kelvane
