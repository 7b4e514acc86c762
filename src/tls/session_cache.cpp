#include "tls/session_cache.h"

#include <ctime>

namespace kelvane {
namespace {

int cacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool expired(const SSL_SESSION* session, time_t now) {
  return SSL_SESSION_get_time(session) + SSL_SESSION_get_timeout(session) < now;
}

std::string idOf(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(session, &length);
  return std::string(reinterpret_cast<const char*>(id), length);
}

}  // namespace

SharedSessionCache::~SharedSessionCache() {
  for (auto& [id, session] : oldestFirst_) SSL_SESSION_free(session);
}

void SharedSessionCache::serve(SSL_CTX* ctx) {
  const long mode = SSL_CTX_get_session_cache_mode(ctx);
  if ((mode & SSL_SESS_CACHE_SERVER) == 0 || cacheIndex() < 0) return;
  SSL_CTX_set_ex_data(ctx, cacheIndex(), this);
  SSL_CTX_sess_set_new_cb(ctx, added);
  SSL_CTX_sess_set_get_cb(ctx, lookedUp);
  SSL_CTX_sess_set_remove_cb(ctx, removed);
  SSL_CTX_set_session_cache_mode(ctx, mode | SSL_SESS_CACHE_NO_INTERNAL);
}

size_t SharedSessionCache::size() const {
  std::lock_guard lock(mutex_);
  return byId_.size();
}

SharedSessionCache* SharedSessionCache::of(SSL_CTX* ctx) {
  return static_cast<SharedSessionCache*>(SSL_CTX_get_ex_data(ctx, cacheIndex()));
}

void SharedSessionCache::erase(
    std::unordered_map<std::string, std::list<Entry>::iterator>::iterator at) {
  SSL_SESSION_free(at->second->second);
  oldestFirst_.erase(at->second);
  byId_.erase(at);
}

// Returning 1 keeps the reference that OpenSSL hands over. OpenSSL reports
// TLS 1.3 sessions too, though their stateless tickets carry all a resumption
// needs: its own cache would not keep them, and neither does this one.
int SharedSessionCache::added(SSL* ssl, SSL_SESSION* session) {
  SharedSessionCache* cache = of(SSL_get_SSL_CTX(ssl));
  if (!cache || SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) return 0;
  std::string id = idOf(session);
  std::lock_guard lock(cache->mutex_);
  if (auto old = cache->byId_.find(id); old != cache->byId_.end()) cache->erase(old);
  cache->oldestFirst_.emplace_back(id, session);
  cache->byId_.emplace(std::move(id), std::prev(cache->oldestFirst_.end()));
  // Sessions come in the order they start, and all last as long, so the
  // oldest are the ones that have expired.
  const time_t now = std::time(nullptr);
  while (!cache->oldestFirst_.empty() && (cache->byId_.size() > cache->capacity_ ||
                                          expired(cache->oldestFirst_.front().second, now))) {
    cache->erase(cache->byId_.find(cache->oldestFirst_.front().first));
  }
  return 1;
}

// The reference is taken under the lock (`*copy` = 0 says so): another loop
// may drop the entry at once.
SSL_SESSION* SharedSessionCache::lookedUp(SSL* ssl, const unsigned char* id, int length,
                                          int* copy) {
  *copy = 0;
  SharedSessionCache* cache = of(SSL_get_SSL_CTX(ssl));
  if (!cache || length <= 0) return nullptr;
  std::lock_guard lock(cache->mutex_);
  auto found = cache->byId_.find(
      std::string(reinterpret_cast<const char*>(id), static_cast<size_t>(length)));
  if (found == cache->byId_.end()) return nullptr;
  SSL_SESSION* session = found->second->second;
  SSL_SESSION_up_ref(session);
  return session;
}

void SharedSessionCache::removed(SSL_CTX* ctx, SSL_SESSION* session) {
  SharedSessionCache* cache = of(ctx);
  if (!cache) return;
  std::lock_guard lock(cache->mutex_);
  auto found = cache->byId_.find(idOf(session));
  if (found != cache->byId_.end() && found->second->second == session) cache->erase(found);
}

}  // namespace kelvane
