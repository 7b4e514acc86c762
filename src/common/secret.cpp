/*
 * Reads and erases text that may hold keys. readSecretFile fills one string directly and replaces
 * it by hand when it is full, since letting the string grow by itself would free the old buffer
 * unwiped.
 */
#include "common/secret.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kelvane {

void wipeString(std::string& secret) {
  // OPENSSL_cleanse is not optimised away the way a plain memset of dying memory is.
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

void wipeBytes(void* data, size_t bytes) { OPENSSL_cleanse(data, bytes); }

Result<std::string> readSecretFile(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open " + path));
  struct stat st {};
  // One byte more than the size, so that the end shows without growing.
  size_t room =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 4096;
  std::string data;
  // The extra byte past maxBytes tells a file of exactly the limit from a longer one.
  data.resize(std::min(room, maxBytes + 1));
  size_t used = 0;
  for (;;) {
    // A 100-byte file gets 101 bytes of room, so the read that returns 0 comes before the buffer
    // is full.
    if (used == data.size()) {
      if (data.size() > maxBytes) {
        ::close(fd);
        wipeString(data);
        return fail(Error::fromErrno("read " + path, EFBIG));
      }
      std::string larger(std::min(data.size() * 2, maxBytes + 1), '\0');
      larger.replace(0, used, data, 0, used);
      // Wiped before the swap, as `larger` frees the old buffer at the end of this block.
      wipeString(data);
      data.swap(larger);
    }
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error error = Error::fromErrno("read " + path);
      ::close(fd);
      wipeString(data);
      return fail(error);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  data.resize(used);
  return data;
}

}  // namespace kelvane
