/*
 * Writes to an outbox through its BIO, over a real socket pair. What the socket has no room for
 * waits in the outbox until tryFlush() sends it, so the main case flushes and drains the peer in
 * turn. The others check the limit on what is held and the failure after detaching.
 */
#include "tunnel/record_outbox.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelvane {
namespace {

// A connected pair of stream sockets with a small send buffer on the first.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int size = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Never waits: an empty socket, the end of the stream and an error all end the loop, with
  // whatever came before.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  int fds[2];
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  // Repeats every 251 bytes, so neighbouring blocks of 4096 bytes differ (4096 % 251 = 80) and a
  // swap would show.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// Frees the BIO. Declared after the box in each test, so the BIO goes first.
struct BioOwner {
  explicit BioOwner(RecordOutbox& box) : bio(box.newBio()) {}
  ~BioOwner() { BIO_free(bio); }
  BIO* bio;
};

TEST(RecordOutboxTest, TakesEveryWriteAndSendsItInOrderOnceTheSocketHasRoom) {
  SocketPair pair;
  RecordOutbox box(pair.fds[0]);
  BioOwner owner(box);
  ASSERT_NE(owner.bio, nullptr);
  // Far more than the socket holds: each write is taken whole all the same.
  const std::string first = pattern(200 * 1024, 'a');
  const std::string second = pattern(5, 'k');
  size_t written = 0;
  ASSERT_EQ(BIO_write_ex(owner.bio, first.data(), first.size(), &written), 1);
  EXPECT_EQ(written, first.size());
  ASSERT_EQ(BIO_write_ex(owner.bio, second.data(), second.size(), &written), 1);
  EXPECT_EQ(written, second.size());
  EXPECT_FALSE(box.empty());

  std::string received = pair.drain();
  // Draining makes the room the next flush needs; the bound on rounds turns a stuck outbox into a
  // failure instead of a hang.
  for (int round = 0; round < 10000 && !box.empty(); ++round) {
    Attempt sent = box.tryFlush();
    ASSERT_FALSE(sent.error) << sent.error.message();
    if (!box.empty()) {
      EXPECT_EQ(sent.need, Attempt::Need::kWritable);
    }
    received += pair.drain();
  }
  ASSERT_TRUE(box.empty());
  EXPECT_EQ(received, first + second);
  EXPECT_EQ(box.tryFlush().need, Attempt::Need::kNothing);
}

TEST(RecordOutboxTest, RefusesToHoldMoreThanItsLimit) {
  SocketPair pair;
  RecordOutbox box(pair.fds[0]);
  BioOwner owner(box);
  const std::string chunk = pattern(64 * 1024, 'x');
  size_t written = 0;
  size_t taken = 0;
  int refusedWith = 0;
  // Offers up to 4 MiB in 64 KiB chunks and stops at the first refusal.
  for (int i = 0; i < 64; ++i) {
    if (BIO_write_ex(owner.bio, chunk.data(), chunk.size(), &written) != 1) {
      refusedWith = errno;
      break;
    }
    taken += written;
  }
  EXPECT_EQ(refusedWith, ENOBUFS);
  // The limit need not fall on a chunk's edge, so the total may miss it by up to one chunk either
  // way.
  EXPECT_LE(taken, RecordOutbox::kLimit + 64 * 1024);
  EXPECT_GE(taken, RecordOutbox::kLimit - 64 * 1024);
}

TEST(RecordOutboxTest, FailsWritesOnceDetachedFromItsSocket) {
  SocketPair pair;
  RecordOutbox box(pair.fds[0]);
  BioOwner owner(box);
  box.detach();
  size_t written = 0;
  EXPECT_NE(BIO_write_ex(owner.bio, "x", 1, &written), 1);
  EXPECT_EQ(pair.drain(), "");
}

}  // namespace
}  // namespace kelvane
