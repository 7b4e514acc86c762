#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"

namespace kelvane {

// The numeric ids the daemon runs under.
struct UserIds {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// Looks `user` and `group` up by name in the user and group databases; a numeric
// text is a name like any other, never an id. An empty `group` gives the user's
// primary group. An unknown name ("user: unknown user x", "group: unknown group x")
// and a failed lookup (with its errno) are distinct errors.
Result<UserIds> GetUserIds(const std::string& user, const std::string& group);

// The login name of the real user id of this process.
Result<std::string> currentUserName();

}  // namespace kelvane
