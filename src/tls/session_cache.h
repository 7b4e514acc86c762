#pragma once

#include <openssl/ssl.h>

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kelvane {

// The server's session-ID cache shared by the contexts of one tunnel (one per
// loop), so that a client resumes on whichever loop takes its next
// connection. It stands in for OpenSSL's own cache of each context, with the
// same bound, oldest out first; OpenSSL still checks a session's age and
// context when it is looked up.
class SharedSessionCache {
 public:
  explicit SharedSessionCache(size_t capacity) : capacity_(capacity) {}
  ~SharedSessionCache();
  SharedSessionCache(const SharedSessionCache&) = delete;
  SharedSessionCache& operator=(const SharedSessionCache&) = delete;

  // Makes `ctx` keep its server sessions here, if it keeps any: `ctx` must
  // not outlive this cache.
  void serve(SSL_CTX* ctx);

  size_t size() const;

 private:
  using Entry = std::pair<std::string, SSL_SESSION*>;

  static SharedSessionCache* of(SSL_CTX* ctx);
  static int added(SSL* ssl, SSL_SESSION* session);
  static SSL_SESSION* lookedUp(SSL* ssl, const unsigned char* id, int length, int* copy);
  static void removed(SSL_CTX* ctx, SSL_SESSION* session);

  void erase(std::unordered_map<std::string, std::list<Entry>::iterator>::iterator at);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> oldestFirst_;
  std::unordered_map<std::string, std::list<Entry>::iterator> byId_;
};

}  // namespace kelvane
