/*
 * Uses a SocketBio through the BIO it hands out, over a real socket pair. Writes are taken whole,
 * and what the socket cannot hold waits for tryFlush(). Reads do not wait, and must tell a socket
 * with nothing yet from one whose stream has ended. The last case moves the SocketBio while bytes
 * wait and goes on writing through the same BIO.
 */
#include "tunnel/socket_bio.h"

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
    // Far below the 200 KiB the tests write, so part of each such write has to wait in the box.
    int size = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Returns what has arrived so far, possibly nothing; it does not tell an empty socket from a
  // closed one.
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
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251);
  return s;
}

// One holder for each box: bio() gives the same BIO when asked again, so a second holder would
// free it too.
struct BioOwner {
  explicit BioOwner(SocketBio& box) : bio(box.bio()) {}
  ~BioOwner() { BIO_free(bio); }
  BIO* bio;
};

TEST(SocketBioTest, TakesEveryWriteAndSendsItInOrderOnceTheSocketHasRoom) {
  SocketPair pair;
  SocketBio box(pair.fds[0]);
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
  for (int round = 0; round < 10000 && !box.empty(); ++round) {
    Attempt sent = box.tryFlush();
    ASSERT_FALSE(sent.error) << sent.error.message();
    // A full socket is no error: the flush reports that it needs the socket writable, and the
    // drain below makes it so.
    if (!box.empty()) {
      EXPECT_EQ(sent.need, Attempt::Need::kWritable);
    }
    received += pair.drain();
  }
  ASSERT_TRUE(box.empty());
  EXPECT_EQ(received, first + second);
  EXPECT_EQ(box.tryFlush().need, Attempt::Need::kNothing);
}

TEST(SocketBioTest, RefusesToHoldMoreThanItsLimit) {
  SocketPair pair;
  SocketBio box(pair.fds[0]);
  BioOwner owner(box);
  const std::string chunk = pattern(64 * 1024, 'x');
  size_t written = 0;
  size_t taken = 0;
  int refusedWith = 0;
  for (int i = 0; i < 64; ++i) {
    if (BIO_write_ex(owner.bio, chunk.data(), chunk.size(), &written) != 1) {
      // Read at once, before another call can change errno.
      refusedWith = errno;
      break;
    }
    taken += written;
  }
  EXPECT_EQ(refusedWith, ENOBUFS);
  EXPECT_LE(taken, SocketBio::kLimit + 64 * 1024);
  EXPECT_GE(taken, SocketBio::kLimit - 64 * 1024);
}

TEST(SocketBioTest, FailsWritesOnceDetachedFromItsSocket) {
  SocketPair pair;
  SocketBio box(pair.fds[0]);
  BioOwner owner(box);
  // The pair still holds the descriptor open, so the write below fails because of the detaching
  // and not because of a closed socket.
  box.detach();
  size_t written = 0;
  EXPECT_NE(BIO_write_ex(owner.bio, "x", 1, &written), 1);
  EXPECT_EQ(pair.drain(), "");
}

TEST(SocketBioTest, ReadsWithoutWaitingAndTellsAnEmptySocketFromItsEnd) {
  SocketPair pair;
  SocketBio box(pair.fds[0]);
  BioOwner owner(box);
  char buf[64];
  size_t taken = 0;
  // Nothing there yet: a retry, not an end.
  EXPECT_NE(BIO_read_ex(owner.bio, buf, sizeof buf, &taken), 1);
  EXPECT_TRUE(BIO_should_retry(owner.bio));
  EXPECT_FALSE(BIO_eof(owner.bio));

  ASSERT_EQ(::send(pair.fds[1], "hello", 5, 0), 5);
  ASSERT_EQ(BIO_read_ex(owner.bio, buf, sizeof buf, &taken), 1);
  EXPECT_EQ(std::string(buf, taken), "hello");
  // Counts over the BIO's life: the read that found nothing added nothing, so the total is the 5
  // bytes of "hello".
  EXPECT_EQ(BIO_number_read(owner.bio), 5u);

  ::shutdown(pair.fds[1], SHUT_WR);
  // The peer has ended its sending side and "hello" is already taken, so this read meets the end:
  // no retry, and BIO_eof says so.
  EXPECT_NE(BIO_read_ex(owner.bio, buf, sizeof buf, &taken), 1);
  EXPECT_FALSE(BIO_should_retry(owner.bio));
  EXPECT_TRUE(BIO_eof(owner.bio));
}

TEST(SocketBioTest, KeepsItsBioAndWhatWaitsWhenItsOwnerMoves) {
  SocketPair pair;
  SocketBio first(pair.fds[0]);
  BioOwner owner(first);
  const std::string big = pattern(200 * 1024, 'm');
  size_t written = 0;
  ASSERT_EQ(BIO_write_ex(owner.bio, big.data(), big.size(), &written), 1);
  ASSERT_FALSE(first.empty());

  // Bytes are still waiting at this point and must go along with the move; from here on the test
  // flushes through `moved` alone.
  SocketBio moved(std::move(first));
  EXPECT_EQ(moved.bio(), owner.bio);
  // Written through the pointer taken before the move. It must queue behind the bytes already
  // waiting, so that "!" arrives last.
  ASSERT_EQ(BIO_write_ex(owner.bio, "!", 1, &written), 1);
  std::string received = pair.drain();
  for (int round = 0; round < 10000 && !moved.empty(); ++round) {
    ASSERT_FALSE(moved.tryFlush().error);
    received += pair.drain();
  }
  // Also fails if the rounds ran out first, since the tail would be absent.
  EXPECT_EQ(received, big + "!");
}

}  // namespace
}  // namespace kelvane
