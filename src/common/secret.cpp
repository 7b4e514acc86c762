#include "common/secret.h"

#include <openssl/crypto.h>

namespace kelvane {

void wipeString(std::string& secret) {
  // OPENSSL_cleanse is not optimised away the way a plain memset of dying memory is.
  OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

}  // namespace kelvane
