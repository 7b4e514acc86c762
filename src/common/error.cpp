/*
 * Pairs a caller's description with the system's text for an errno.
 */
#include "common/error.h"

#include <cstring>

namespace kelvane {

Error Error::fromErrno(const std::string& what, int errnum) {
  return Error(what + ": " + std::strerror(errnum), errnum);
}

}  // namespace kelvane
