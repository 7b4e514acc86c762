/*
 * Looks up users and groups in the system databases with the reentrant calls. Both finders go
 * through one helper that owns the buffer and repeats the call, and they keep a missing entry
 * apart from a failed lookup. The public functions turn a missing entry into an error of its own.
 */
#include "sys/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace kelvane {
namespace {

static_assert(sizeof(uid_t) == sizeof(uint32_t) && sizeof(gid_t) == sizeof(uint32_t),
              "ids are handed around as 32-bit unsigned integers");

// Large groups can list thousands of members; past this the database is broken.
constexpr size_t kMaxLookupBuffer = size_t{1} << 24;

// Runs one reentrant lookup `call(buffer, size)` that returns 0 or an errno,
// doubling the buffer while the entry does not fit.
template <typename Call>
int lookupWithGrowingBuffer(int sizeHintName, Call call) {
  // sysconf returns -1 when it has no size to suggest; the buffer then starts at 1024 bytes.
  long hint = sysconf(sizeHintName);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    int rc = call(buffer.data(), buffer.size());
    // ERANGE alone means that the buffer was too small. Starting from 1024 bytes, 14 doublings
    // reach the limit of 16777216, and an ERANGE at that size goes back to the caller as the
    // error.
    if (rc != ERANGE || buffer.size() >= kMaxLookupBuffer) return rc;
    buffer.resize(buffer.size() * 2);
  }
}

// Holds its own copy of the name, because a passwd entry points into the lookup buffer, which is
// freed when the helper returns.
struct UserEntry {
  uint32_t uid;
  uint32_t gid;
  std::string name;
};

// A user by name or by id; nullopt when the database holds no such user.
Result<std::optional<UserEntry>> findUser(const std::string* name, uid_t uid) {
  std::optional<UserEntry> found;
  int rc = lookupWithGrowingBuffer(_SC_GETPW_R_SIZE_MAX, [&](char* buffer, size_t size) {
    struct passwd entry;
    struct passwd* result = nullptr;
    // A null `name` selects the lookup by id; otherwise `uid` is ignored.
    int err = name ? getpwnam_r(name->c_str(), &entry, buffer, size, &result)
                   : getpwuid_r(uid, &entry, buffer, size, &result);
    // A return of 0 with a null result means no such user: `found` stays empty and no error is
    // reported.
    if (err == 0 && result != nullptr)
      found = UserEntry{result->pw_uid, result->pw_gid, result->pw_name};
    return err;
  });
  if (rc != 0) {
    std::string what =
        name ? "user: lookup username " + *name : "user: lookup userid " + std::to_string(uid);
    return fail(Error::fromErrno(what, rc));
  }
  return found;
}

Result<std::optional<uint32_t>> findGroupId(const std::string& name) {
  std::optional<uint32_t> found;
  int rc = lookupWithGrowingBuffer(_SC_GETGR_R_SIZE_MAX, [&](char* buffer, size_t size) {
    struct group entry;
    struct group* result = nullptr;
    int err = getgrnam_r(name.c_str(), &entry, buffer, size, &result);
    if (err == 0 && result != nullptr) found = result->gr_gid;
    return err;
  });
  if (rc != 0) return fail(Error::fromErrno("group: lookup groupname " + name, rc));
  return found;
}

}  // namespace

Result<UserIds> GetUserIds(const std::string& user, const std::string& group) {
  auto userEntry = findUser(&user, 0);
  if (!userEntry) return fail(userEntry.error());
  if (!*userEntry) return fail("user: unknown user " + user);
  UserIds ids{(*userEntry)->uid, (*userEntry)->gid};
  // Without a group name the user's primary group from the passwd entry stands. With one, only the
  // gid is replaced: 1000:1000 and a group with id 50 give 1000:50.
  if (group.empty()) return ids;

  auto gid = findGroupId(group);
  if (!gid) return fail(gid.error());
  if (!*gid) return fail("group: unknown group " + group);
  ids.gid = **gid;
  return ids;
}

Result<std::string> currentUserName() {
  // This is the real user id, not the effective one that decides the process attributes.
  uid_t uid = getuid();
  auto entry = findUser(nullptr, uid);
  if (!entry) return fail(entry.error());
  if (!*entry) return fail("user: unknown userid " + std::to_string(uid));
  return std::move((*entry)->name);
}

}  // namespace kelvane
