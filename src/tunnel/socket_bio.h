#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <string>

#include "tunnel/attempt.h"

namespace kelvane {

// A TLS stream's one BIO over its socket. Reads take what the socket holds
// without waiting. Writes send at once and keep what the socket cannot take
// yet, so OpenSSL's writes never wait and it never holds a write half done,
// which a read that must answer (a key update, a renegotiation) would fail on.
// Use from one event loop only.
class SocketBio {
 public:
  // Beyond this many unsent bytes writes are refused: a peer that keeps asking
  // for answers and reads none of them ends its connection.
  static constexpr size_t kLimit = 1024 * 1024;

  explicit SocketBio(int socket) : socket_(socket) {}
  // The BIO follows its owner when the stream that holds both moves.
  SocketBio(SocketBio&& other) noexcept;
  SocketBio& operator=(SocketBio&&) = delete;
  SocketBio(const SocketBio&) = delete;
  SocketBio& operator=(const SocketBio&) = delete;

  // The BIO, made on first call; whoever takes it (an SSL object) frees it,
  // and this object must outlive it. Null when OpenSSL could not make one.
  BIO* bio();

  // Sends what waits; kWritable while some remains.
  Attempt tryFlush();
  bool empty() const { return start_ == waiting_.size(); }
  size_t unsentBytes() const { return waiting_.size() - start_; }

  // After this, reads and writes fail: the descriptor may belong to another
  // socket soon.
  void detach() { socket_ = -1; }

 private:
  static int read(BIO* bio, char* data, size_t length, size_t* taken);
  static int write(BIO* bio, const char* data, size_t length, size_t* written);
  static long control(BIO* bio, int command, long, void*);

  int socket_;
  BIO* bio_ = nullptr;
  bool atEnd_ = false;  // the peer ended its side: OpenSSL tells this from a retry
  std::string waiting_;
  size_t start_ = 0;  // the first byte of waiting_ not yet sent
};

}  // namespace kelvane
