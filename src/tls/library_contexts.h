#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace kelvane {

// An OpenSSL library context for each event loop. OpenSSL 3 keeps what a
// library context has fetched (digests, ciphers, key exchanges) behind a lock
// that every handshake takes many times, and shares the fetched objects by
// reference counts: threads sharing one context contend on both, threads with
// one each do not.
//
// Says how many loops there are, before any tunnel is built; the first count
// given stands. In a process that never calls it there are none.
void setLoopCount(size_t count);

// The library contexts of the loops, made with the same providers as the
// default one when first asked for once the count is known (only TLS
// listeners need them, and each costs a few hundred KiB); empty when there
// are no loops or making one failed. Thread-safe; the contexts live as long as
// the process.
struct LoopLibraries {
  OSSL_LIB_CTX* const* contexts = nullptr;
  size_t count = 0;
};
LoopLibraries loopLibraries();

}  // namespace kelvane
