#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sys/proc_attr.h"

namespace kelvane {

// Why a directory with this mode and owner lets others than root and `starter`
// rename or remove its entries: a reason text, or empty when it does not. Others
// may when the group or the world may write and the sticky bit is off, or when
// another user than root and `starter` owns it.
std::string renameRisk(mode_t mode, uid_t owner, uid_t starter);

// Checks `dir` and every directory above it, symbolic links resolved, with
// renameRisk for the starting user `starter`: "unsafe directory <path>: <reason>"
// for the first that fails. A directory that cannot be resolved or looked at is
// left for the creation of the file to report.
Status checkPrivateDirectory(const std::string& dir, uid_t starter);

// The directories that a lookup of an entry in `dir` searches, as texts that name
// each from the same start: "/a/b" gives "/", "/a", "/a/b"; "a/b" gives ".", "a", "a/b".
std::vector<std::string> searchedDirectories(std::string_view dir);

// Checks, as the ids of `attr` would (see ProcAttr), that each of
// searchedDirectories(dir) can be searched: "search <path> as user <user>: <reason>"
// for the first that cannot; then that a file of `fileOwner` can be removed from
// `dir` (write permission, and in a sticky one the file's or the directory's
// ownership): "remove files from <dir> as user <user>: <reason>" otherwise. When this
// process cannot take those ids, the start of the daemon cannot either and reports
// it: nothing is judged then.
Status checkReachableBy(const std::string& dir, const ProcAttr& attr, const std::string& user,
                        uid_t fileOwner);

}  // namespace kelvane
