#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <string>

#include "tunnel/attempt.h"

namespace kelvane {

// Where a TLS stream's records go on their way to its socket: a write BIO that
// sends at once and keeps what the socket cannot take yet. OpenSSL's writes
// therefore never wait, so it never holds a write half done, which a read that
// must answer (a key update, a renegotiation) would fail on. Use from one event
// loop only.
class RecordOutbox {
 public:
  // Beyond this many unsent bytes the outbox refuses more: a peer that keeps
  // asking for answers and reads none of them ends its connection.
  static constexpr size_t kLimit = 1024 * 1024;

  explicit RecordOutbox(int socket) : socket_(socket) {}
  RecordOutbox(const RecordOutbox&) = delete;
  RecordOutbox& operator=(const RecordOutbox&) = delete;

  // A new BIO that writes through this outbox, which must outlive it.
  BIO* newBio();

  // Sends what waits; kWritable while some remains.
  Attempt tryFlush();
  bool empty() const { return start_ == waiting_.size(); }

  // After this, writes fail: the descriptor may belong to another socket soon.
  void detach() { socket_ = -1; }

 private:
  static int write(BIO* bio, const char* data, size_t length, size_t* written);

  int socket_;
  std::string waiting_;
  size_t start_ = 0;  // the first byte of waiting_ not yet sent
};

}  // namespace kelvane
