// A TLS peer for the relay tests. It streams a seeded byte sequence to the other
// end while it reads what comes back, and can renegotiate (TLS 1.2), request key
// updates (TLS 1.3) and read at a set pace meanwhile. At the end it prints one JSON
// line: the bytes sent and received with their SHA-256 digests.
//
//   kelvane_tls_peer listen|connect PORT [--cert FILE --key FILE] [--tls12]
//       [--send BYTES] [--expect BYTES] [--seed N] [--renegotiate-after BYTES]
//       [--key-update-ms MS] [--read-rate BYTES_PER_SECOND] [--timeout SECONDS]
//
// "listen" serves one connection on 127.0.0.1:PORT (0 picks a port, printed first
// as "port N"); "connect" dials 127.0.0.1:PORT (until it opens, for up to 10 s) and does not
// verify the server.
// Records go out through a memory buffer of its own, so that the peer itself never
// has a write pending inside OpenSSL while it reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  bool listen = false;
  int port = 0;
  std::string cert, key;
  bool tls12 = false;
  uint64_t send = 0, expect = 0, seed = 1;
  uint64_t renegotiateAfter = 0;  // 0: never
  int keyUpdateMs = 0;            // 0: never
  uint64_t readRate = 0;          // 0: as fast as it comes
  int timeoutSeconds = 120;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tls_peer: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

Options parse(int argc, char** argv) {
  if (argc < 3) die("usage: listen|connect PORT [options]");
  Options o;
  o.listen = std::strcmp(argv[1], "listen") == 0;
  if (!o.listen && std::strcmp(argv[1], "connect") != 0) die("first argument: listen or connect");
  o.port = std::atoi(argv[2]);
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--cert")
      o.cert = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--tls12")
      o.tls12 = true;
    else if (a == "--send")
      o.send = std::stoull(value());
    else if (a == "--expect")
      o.expect = std::stoull(value());
    else if (a == "--seed")
      o.seed = std::stoull(value());
    else if (a == "--renegotiate-after")
      o.renegotiateAfter = std::stoull(value());
    else if (a == "--key-update-ms")
      o.keyUpdateMs = std::stoi(value());
    else if (a == "--read-rate")
      o.readRate = std::stoull(value());
    else if (a == "--timeout")
      o.timeoutSeconds = std::stoi(value());
    else
      die("unknown option " + a);
  }
  return o;
}

// The byte sequence a peer sends: xorshift64 from the seed.
class Stream {
 public:
  explicit Stream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void fill(unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        word_ = state_;
        left_ = 8;
      }
      out[i] = static_cast<unsigned char>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  uint64_t state_, word_ = 0;
  int left_ = 0;
};

class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string out;
    char two[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(two, sizeof two, "%02x", md[i]);
      out += two;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

int openSocket(const Options& o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (o.listen) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (listen(fd, 4) != 0) die("listen");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) die("accept");
    close(fd);
    fd = conn;
  } else {
    // The relay's port may open a moment after the relay has started.
    for (int attempt = 0; connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
         ++attempt) {
      if (errno != ECONNREFUSED || attempt == 500) die("connect");
      close(fd);
      usleep(20000);
      fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) die("socket");
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

SSL_CTX* makeContext(const Options& o) {
  SSL_CTX* ctx = SSL_CTX_new(o.listen ? TLS_server_method() : TLS_client_method());
  if (!ctx) die("SSL_CTX_new");
  if (o.tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_min_proto_version(ctx, o.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
  if (!o.cert.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1) die("certificate");
    if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1) die("key");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

class Peer {
 public:
  Peer(const Options& o, int fd, SSL* ssl) : o_(o), fd_(fd), ssl_(ssl), out_(o.seed) {
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE), wbio_);
    deadline_ = Clock::now() + std::chrono::seconds(o.timeoutSeconds);
    started_ = Clock::now();
    nextKeyUpdate_ = started_ + std::chrono::milliseconds(o.keyUpdateMs);
  }

  int run() {
    if (o_.listen)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
    while (SSL_do_handshake(ssl_) != 1) {
      int e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) die("handshake");
      flush();
      waitFor(POLLIN | (pendingOut() ? POLLOUT : 0), 50);
    }
    flush();
    while (sent_ < o_.send || received_ < o_.expect) {
      if (Clock::now() > deadline_) timedOut();
      short events = 0;
      int waitMs = 50;
      if (received_ < o_.expect) {
        int pause = readAllowance();
        if (pause == 0) {
          if (readSome()) events |= POLLIN;
        } else {
          waitMs = std::min(waitMs, pause);
        }
      }
      if (sent_ < o_.send) {
        if (writeSome()) events |= POLLOUT;
      }
      requestKeyUpdate();
      flush();
      if (pendingOut()) events |= POLLOUT;
      if (events) waitFor(events, waitMs);
    }
    finish();
    return 0;
  }

 private:
  // Milliseconds to wait before the paced reader may read again; 0 to read now.
  int readAllowance() {
    if (o_.readRate == 0) return 0;
    double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
    double allowed = elapsed * static_cast<double>(o_.readRate) - static_cast<double>(received_);
    if (allowed >= 1.0) return 0;
    return std::max(1, static_cast<int>((1.0 - allowed) * 1000.0 / o_.readRate) + 1);
  }

  // True when the read must wait for the socket.
  bool readSome() {
    unsigned char buf[16384];
    size_t room = sizeof buf;
    if (o_.readRate != 0) {
      double elapsed = std::chrono::duration<double>(Clock::now() - started_).count();
      double allowed = elapsed * static_cast<double>(o_.readRate) - static_cast<double>(received_);
      room = std::clamp<size_t>(static_cast<size_t>(allowed), 1, sizeof buf);
    }
    room = std::min<uint64_t>(room, o_.expect - received_);
    for (int i = 0; i < 16; ++i) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, room, &n) != 1) {
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
        die("read after " + std::to_string(received_) + " bytes (ssl error " + std::to_string(e) +
            ")");
      }
      inDigest_.update(buf, n);
      received_ += n;
      if (o_.renegotiateAfter && !renegotiated_ && received_ >= o_.renegotiateAfter) {
        renegotiated_ = true;
        if (SSL_renegotiate(ssl_) != 1) die("renegotiate");
        SSL_do_handshake(ssl_);
      }
      if (received_ >= o_.expect || o_.readRate != 0) return false;
    }
    return false;
  }

  // True when the write must wait; a write waits too while the own buffer holds
  // records that the socket has not taken.
  bool writeSome() {
    if (pendingOut() > kOutLimit) return true;
    if (chunkLeft_ == 0) {
      chunkLen_ = static_cast<size_t>(std::min<uint64_t>(sizeof chunk_, o_.send - sent_));
      out_.fill(chunk_, chunkLen_);
      chunkLeft_ = chunkLen_;
    }
    size_t n = 0;
    if (SSL_write_ex(ssl_, chunk_ + (chunkLen_ - chunkLeft_), chunkLeft_, &n) != 1) {
      int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
      die("write after " + std::to_string(sent_) + " bytes (ssl error " + std::to_string(e) + ")");
    }
    outDigest_.update(chunk_ + (chunkLen_ - chunkLeft_), n);
    chunkLeft_ -= n;
    sent_ += n;
    return false;
  }

  void requestKeyUpdate() {
    if (o_.keyUpdateMs == 0 || Clock::now() < nextKeyUpdate_) return;
    nextKeyUpdate_ = Clock::now() + std::chrono::milliseconds(o_.keyUpdateMs);
    if (SSL_version(ssl_) != TLS1_3_VERSION || SSL_get_key_update_type(ssl_) != SSL_KEY_UPDATE_NONE)
      return;
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) die("key update");
    SSL_do_handshake(ssl_);
    ++keyUpdates_;
  }

  size_t pendingOut() { return BIO_ctrl_pending(wbio_); }

  void flush() {
    char* data = nullptr;
    long have = BIO_get_mem_data(wbio_, &data);
    while (have > 0) {
      ssize_t n = ::send(fd_, data, static_cast<size_t>(have), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        die(std::string("send: ") + std::strerror(errno));
      }
      std::vector<char> drop(static_cast<size_t>(n));
      BIO_read(wbio_, drop.data(), static_cast<int>(n));
      have = BIO_get_mem_data(wbio_, &data);
    }
  }

  void waitFor(short events, int ms) {
    pollfd p{fd_, events, 0};
    poll(&p, 1, ms);
  }

  [[noreturn]] void timedOut() {
    std::fprintf(stderr, "tls_peer: timed out with %llu of %llu sent, %llu of %llu received\n",
                 static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(o_.send),
                 static_cast<unsigned long long>(received_),
                 static_cast<unsigned long long>(o_.expect));
    std::exit(2);
  }

  // Sends close_notify, waits a moment for the other end's, and reports.
  void finish() {
    SSL_shutdown(ssl_);
    auto until = std::min(deadline_, Clock::now() + std::chrono::seconds(5));
    while (pendingOut() && Clock::now() < until) {
      flush();
      if (pendingOut()) waitFor(POLLOUT, 50);
    }
    unsigned char buf[4096];
    while (Clock::now() < until) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) continue;
      int e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ) break;
      waitFor(POLLIN, 50);
    }
    std::printf(
        "{\"sent\": %llu, \"sent_sha256\": \"%s\", \"received\": %llu, \"received_sha256\": "
        "\"%s\", \"version\": \"%s\", \"renegotiations\": %ld, \"key_updates\": %d}\n",
        static_cast<unsigned long long>(sent_), outDigest_.hex().c_str(),
        static_cast<unsigned long long>(received_), inDigest_.hex().c_str(), SSL_get_version(ssl_),
        SSL_total_renegotiations(ssl_), keyUpdates_);
    std::fflush(stdout);
  }

  static constexpr size_t kOutLimit = 256 * 1024;
  const Options& o_;
  int fd_;
  SSL* ssl_;
  BIO* wbio_ = nullptr;
  Stream out_;
  Digest outDigest_, inDigest_;
  unsigned char chunk_[65536];
  size_t chunkLen_ = 0, chunkLeft_ = 0;
  uint64_t sent_ = 0, received_ = 0;
  bool renegotiated_ = false;
  int keyUpdates_ = 0;
  Clock::time_point deadline_, started_, nextKeyUpdate_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  int fd = openSocket(o);
  SSL_CTX* ctx = makeContext(o);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) die("SSL_new");
  Peer peer(o, fd, ssl);
  int status = peer.run();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  return status;
}
