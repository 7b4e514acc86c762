// Load generator for the relay benchmarks: bulk transfer (plain or TLS on
// either end), 1-byte ping-pong latency and many idle connections. For bulk
// and ping it plays the client and the backend in one process, so every byte
// sent is counted again where it arrives. Loopback only; every wait is bounded.
//
//   loadgen bulk --connect P --listen Q [--client-tls] [--sink-tls --cert C --key K]
//                [--streams N] [--seconds S]
//   loadgen ping --connect P --listen Q [--count N]
//   loadgen idle --connect P --count N [--client-tls] [--threads T] [--seconds S]
//                [--timeout T]
//   loadgen sink --listen Q
//   loadgen handshake --connect P [--threads T] [--seconds S] [--groups G] [--tls13]
//
// handshake is TLS churn with a full handshake every time: each thread opens a
// connection, makes a fresh TLS session (none is ever resumed), sends one HTTP
// request with "Connection: close" and reads the reply to its end. --groups
// offers only those key-exchange groups (OpenSSL's list form), so that the
// system's configuration does not choose them; --tls13 refuses anything older.
// bulk, ping and handshake print one JSON line on stdout. idle prints "READY ..." once
// all connections are up (or S seconds have passed), waits for a line on
// stdin, then closes them; sink is the echoing backend of idle connections.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kChunk = 128 * 1024, kMaxStreams = 64 };

// Bound on each blocking socket call; idle runs lower it, so that a relay
// that stops answering voids the run quickly.
static int io_timeout_seconds = 15;

static struct {
  const char* mode;
  int connect_port;
  int listen_port;
  int client_tls;
  int sink_tls;
  const char* cert;
  const char* key;
  int streams;
  double seconds;
  int count;
  int threads;
  int timeout;
  const char* groups;
  int tls13;
} opt = {.streams = 1, .seconds = 2.0, .count = 10000, .threads = 8, .timeout = 5};

static SSL_CTX* client_ctx;
static SSL_CTX* server_ctx;

static void die(const char* what) {
  fprintf(stderr, "loadgen: %s: %s\n", what, errno ? strerror(errno) : "failed");
  ERR_print_errors_fp(stderr);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void setTimeouts(int fd) {
  struct timeval tv = {.tv_sec = io_timeout_seconds};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int listenOn(int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = loopback(port);
  if (bind(fd, (struct sockaddr*)&a, sizeof a) < 0) die("bind");
  if (listen(fd, backlog) < 0) die("listen");
  return fd;
}

// Returns a connected socket or -1; the caller decides whether that is fatal.
static int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setTimeouts(fd);
  struct sockaddr_in a = loopback(port);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int acceptWithin(int lfd, double deadline) {
  for (;;) {
    double left = deadline - now();
    if (left <= 0) return -1;
    struct timeval tv = {.tv_sec = (time_t)left,
                         .tv_usec = (suseconds_t)((left - (long)left) * 1e6)};
    setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int fd = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd >= 0) {
      setTimeouts(fd);
      return fd;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

static void makeContexts(void) {
  client_ctx = SSL_CTX_new(TLS_client_method());
  if (!client_ctx) die("client context");
  SSL_CTX_set_verify(client_ctx, SSL_VERIFY_NONE, NULL);
  // Some relays end a TLS side with a bare TCP close; that still ends the stream.
  SSL_CTX_set_options(client_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (opt.groups && SSL_CTX_set1_groups_list(client_ctx, opt.groups) != 1) die("--groups");
  if (opt.tls13 && SSL_CTX_set_min_proto_version(client_ctx, TLS1_3_VERSION) != 1) die("--tls13");
  if (opt.sink_tls) {
    server_ctx = SSL_CTX_new(TLS_server_method());
    if (!server_ctx || !opt.cert || !opt.key) die("server context needs --cert and --key");
    if (SSL_CTX_use_certificate_chain_file(server_ctx, opt.cert) != 1) die("certificate");
    if (SSL_CTX_use_PrivateKey_file(server_ctx, opt.key, SSL_FILETYPE_PEM) != 1) die("key");
    SSL_CTX_set_options(server_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
}

static SSL* tlsOver(SSL_CTX* ctx, int fd, int server) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) return NULL;
  SSL_set_fd(ssl, fd);
  if ((server ? SSL_accept(ssl) : SSL_connect(ssl)) != 1) {
    SSL_free(ssl);
    return NULL;
  }
  return ssl;
}

// Reads into buf; 0 at a clean or unclean end of stream, -1 on error.
static long readSome(SSL* ssl, int fd, char* buf, int len) {
  if (!ssl) {
    for (;;) {
      ssize_t n = read(fd, buf, (size_t)len);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }
  int n = SSL_read(ssl, buf, len);
  if (n > 0) return n;
  int e = SSL_get_error(ssl, n);
  return (e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) ? 0 : -1;
}

static int writeAll(SSL* ssl, int fd, const char* buf, int len) {
  while (len > 0) {
    long n;
    if (ssl) {
      n = SSL_write(ssl, buf, len);
    } else {
      n = write(fd, buf, (size_t)len);
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return -1;
    buf += n;
    len -= (int)n;
  }
  return 0;
}

struct Stream {
  pthread_t thread;
  int fd;
  long long bytes;
  double first;
  double last;
  int failed;
  char cipher[64];
};

static struct Stream senders[kMaxStreams];
static struct Stream receivers[kMaxStreams];
static pthread_barrier_t start_line;
static double send_start;

static void* receiveStream(void* arg) {
  struct Stream* s = arg;
  static __thread char buf[kChunk];
  SSL* ssl = NULL;
  if (opt.sink_tls && !(ssl = tlsOver(server_ctx, s->fd, 1))) {
    s->failed = 1;
    return NULL;
  }
  for (;;) {
    long n = readSome(ssl, s->fd, buf, kChunk);
    if (n < 0) s->failed = 1;
    if (n <= 0) break;
    if (!s->bytes) s->first = now();
    s->bytes += n;
    s->last = now();
  }
  if (ssl) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(s->fd);
  return NULL;
}

static void* sendStream(void* arg) {
  struct Stream* s = arg;
  static __thread char buf[kChunk];
  memset(buf, 'x', sizeof buf);
  SSL* ssl = NULL;
  s->fd = connectTo(opt.connect_port);
  if (s->fd >= 0 && opt.client_tls && !(ssl = tlsOver(client_ctx, s->fd, 0))) s->failed = 1;
  if (s->fd < 0) s->failed = 1;
  if (ssl) snprintf(s->cipher, sizeof s->cipher, "%s", SSL_get_cipher_name(ssl));
  pthread_barrier_wait(&start_line);
  if (!s->failed) {
    double end = send_start + opt.seconds;
    while (now() < end) {
      if (writeAll(ssl, s->fd, buf, kChunk) < 0) {
        s->failed = 1;
        break;
      }
      s->bytes += kChunk;
    }
    // End our direction, then wait for the relay to close ours once the
    // backend has seen everything.
    if (ssl) SSL_shutdown(ssl);
    shutdown(s->fd, SHUT_WR);
    while (readSome(ssl, s->fd, buf, kChunk) > 0) {
    }
  }
  if (ssl) SSL_free(ssl);
  if (s->fd >= 0) close(s->fd);
  return NULL;
}

static int bulk_listener;
static int bulk_accepted;

// Accepts the backend side of every stream; a separate thread, so that a relay
// that dials the backend late cannot stall the start line.
static void* acceptStreams(void* arg) {
  (void)arg;
  double deadline = now() + io_timeout_seconds;
  for (; bulk_accepted < opt.streams; ++bulk_accepted) {
    int fd = acceptWithin(bulk_listener, deadline);
    if (fd < 0) break;
    receivers[bulk_accepted].fd = fd;
    pthread_create(&receivers[bulk_accepted].thread, NULL, receiveStream,
                   &receivers[bulk_accepted]);
  }
  return NULL;
}

static int runBulk(void) {
  if (opt.streams < 1 || opt.streams > kMaxStreams) die("--streams out of range");
  bulk_listener = listenOn(opt.listen_port, 128);
  pthread_barrier_init(&start_line, NULL, (unsigned)opt.streams + 1);
  pthread_t acceptor;
  pthread_create(&acceptor, NULL, acceptStreams, NULL);
  for (int i = 0; i < opt.streams; ++i)
    pthread_create(&senders[i].thread, NULL, sendStream, &senders[i]);
  send_start = now();
  pthread_barrier_wait(&start_line);
  long long sent = 0, got = 0;
  double last = send_start;
  int failed = 0;
  for (int i = 0; i < opt.streams; ++i) {
    pthread_join(senders[i].thread, NULL);
    sent += senders[i].bytes;
    failed |= senders[i].failed;
  }
  pthread_join(acceptor, NULL);
  int accepted = bulk_accepted;
  failed |= accepted < opt.streams;
  for (int i = 0; i < accepted; ++i) {
    pthread_join(receivers[i].thread, NULL);
    got += receivers[i].bytes;
    failed |= receivers[i].failed;
    if (receivers[i].last > last) last = receivers[i].last;
  }
  close(bulk_listener);
  double secs = last - send_start;
  printf(
      "{\"mode\":\"bulk\",\"streams\":%d,\"sent\":%lld,\"received\":%lld,\"seconds\":%.6f,"
      "\"gbps\":%.4f,\"cipher\":\"%s\",\"ok\":%s}\n",
      opt.streams, sent, got, secs, secs > 0 ? (double)got * 8 / secs / 1e9 : 0.0,
      senders[0].cipher, (!failed && sent == got && got > 0) ? "true" : "false");
  return (!failed && sent == got) ? 0 : 1;
}

static void* echoOne(void* arg) {
  int fd = *(int*)arg;
  char buf[256];
  setNoDelay(fd);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (writeAll(NULL, fd, buf, (int)n) < 0) break;
  }
  close(fd);
  return NULL;
}

static int cmpDouble(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static int runPing(void) {
  int lfd = listenOn(opt.listen_port, 16);
  int cfd = connectTo(opt.connect_port);
  if (cfd < 0) die("connect");
  int sfd = acceptWithin(lfd, now() + io_timeout_seconds);
  if (sfd < 0) die("accept");
  pthread_t echo;
  pthread_create(&echo, NULL, echoOne, &sfd);
  setNoDelay(cfd);
  int warmup = opt.count / 10 + 10;
  double* rtt = calloc((size_t)opt.count, sizeof *rtt);
  if (!rtt) die("memory");
  char b = 'p';
  int done = 0;
  double stop = now() + 30;
  for (int i = 0; i < warmup + opt.count && now() < stop; ++i) {
    double t0 = now();
    if (write(cfd, &b, 1) != 1 || read(cfd, &b, 1) != 1) break;
    if (i >= warmup) rtt[done++] = now() - t0;
  }
  shutdown(cfd, SHUT_WR);
  char sink[16];
  while (read(cfd, sink, sizeof sink) > 0) {
  }
  close(cfd);
  pthread_join(echo, NULL);
  close(lfd);
  if (done == 0) die("no round trip");
  qsort(rtt, (size_t)done, sizeof *rtt, cmpDouble);
  printf("{\"mode\":\"ping\",\"count\":%d,\"median_us\":%.3f,\"p99_us\":%.3f,\"ok\":%s}\n", done,
         rtt[done / 2] * 1e6, rtt[(size_t)((done - 1) * 0.99)] * 1e6,
         done == opt.count ? "true" : "false");
  free(rtt);
  return done == opt.count ? 0 : 1;
}

static atomic_int sink_accepted, sink_closed, sink_stop;

// Backend for idle connections: accepts, echoes what arrives, counts closes.
static void* idleSink(void* arg) {
  int lfd = *(int*)arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = lfd};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[256];
  char buf[4096];
  while (!atomic_load(&sink_stop)) {
    int n = epoll_wait(ep, events, 256, 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        int c;
        while ((c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          atomic_fetch_add(&sink_accepted, 1);
        }
        continue;
      }
      ssize_t r = read(fd, buf, sizeof buf);
      if (r > 0) {
        if (write(fd, buf, (size_t)r) != r) r = -1;
      }
      if (r == 0 || (r < 0 && errno != EAGAIN)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, NULL);
        close(fd);
        atomic_fetch_add(&sink_closed, 1);
      }
    }
  }
  close(ep);
  return NULL;
}

struct IdleConn {
  int fd;
  SSL* ssl;
};

static struct IdleConn* conns;
static atomic_int opened, open_errors;

static double open_deadline;

static void* openShare(void* arg) {
  long t = (long)arg;
  for (int i = (int)t; i < opt.count; i += opt.threads) {
    struct IdleConn* c = &conns[i];
    // Past the deadline or after a failure the run is void: stop opening.
    if (now() > open_deadline || atomic_load(&open_errors)) {
      atomic_fetch_add(&open_errors, 1);
      continue;
    }
    c->fd = connectTo(opt.connect_port);
    if (c->fd < 0) {
      atomic_fetch_add(&open_errors, 1);
      continue;
    }
    if (opt.client_tls && !(c->ssl = tlsOver(client_ctx, c->fd, 0))) {
      close(c->fd);
      c->fd = -1;
      atomic_fetch_add(&open_errors, 1);
      continue;
    }
    char b = 'i';
    if (writeAll(c->ssl, c->fd, &b, 1) < 0 || readSome(c->ssl, c->fd, &b, 1) != 1) {
      atomic_fetch_add(&open_errors, 1);
      continue;
    }
    atomic_fetch_add(&opened, 1);
  }
  return NULL;
}

// Opens every connection, then holds them until a line arrives on stdin. The
// backend is a separate "sink" process: one process holding both ends of
// 10,000 connections would need more descriptors than a hard limit of 20,000.
static int runIdle(void) {
  conns = calloc((size_t)opt.count, sizeof *conns);
  if (!conns) die("memory");
  for (int i = 0; i < opt.count; ++i) conns[i].fd = -1;
  double t0 = now();
  open_deadline = t0 + opt.seconds;
  io_timeout_seconds = opt.timeout;
  pthread_t workers[64];
  int threads = opt.threads < 1 ? 1 : opt.threads > 64 ? 64 : opt.threads;
  opt.threads = threads;
  for (long t = 0; t < threads; ++t) pthread_create(&workers[t], NULL, openShare, (void*)t);
  for (int t = 0; t < threads; ++t) pthread_join(workers[t], NULL);
  printf("READY opened=%d errors=%d seconds=%.3f\n", atomic_load(&opened),
         atomic_load(&open_errors), now() - t0);
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) {
  }
  for (int i = 0; i < opt.count; ++i) {
    if (conns[i].ssl) {
      SSL_shutdown(conns[i].ssl);
      SSL_free(conns[i].ssl);
    }
    if (conns[i].fd >= 0) close(conns[i].fd);
  }
  printf("CLOSED\n");
  return atomic_load(&open_errors) == 0 ? 0 : 1;
}

// Backend of idle connections: echoes, and once a line arrives on stdin waits
// (bounded) until every connection it accepted has been closed by the relay.
static int runSink(void) {
  int lfd = listenOn(opt.listen_port, 4096);
  if (fcntl(lfd, F_SETFL, O_NONBLOCK) < 0) die("fcntl");
  pthread_t sink;
  pthread_create(&sink, NULL, idleSink, &lfd);
  printf("LISTENING\n");
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) {
  }
  double deadline = now() + 20;
  while (atomic_load(&sink_closed) < atomic_load(&sink_accepted) && now() < deadline) usleep(10000);
  atomic_store(&sink_stop, 1);
  pthread_join(sink, NULL);
  printf("CLOSED closed=%d accepted=%d\n", atomic_load(&sink_closed), atomic_load(&sink_accepted));
  return atomic_load(&sink_closed) == atomic_load(&sink_accepted) ? 0 : 1;
}

static const char kRequest[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

struct Handshaker {
  pthread_t thread;
  long long done;
  long long failed;
  long long resumed;
  char protocol[16];
  char group[32];
};

static double handshake_end;

// One connection after another until the end time; a connection counts when
// its reply starts with a 200 status line and ends cleanly.
static void* handshakeLoop(void* arg) {
  struct Handshaker* h = arg;
  char buf[4096];
  while (now() < handshake_end) {
    int fd = connectTo(opt.connect_port);
    if (fd < 0) {
      ++h->failed;
      continue;
    }
    setNoDelay(fd);
    SSL* ssl = tlsOver(client_ctx, fd, 0);
    int ok = 0;
    if (ssl) {
      h->resumed += SSL_session_reused(ssl);
      snprintf(h->protocol, sizeof h->protocol, "%s", SSL_get_version(ssl));
      const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
      snprintf(h->group, sizeof h->group, "%s", group ? group : "?");
      if (writeAll(ssl, fd, kRequest, (int)sizeof kRequest - 1) == 0) {
        long got = 0, n;
        while (got < (long)sizeof buf - 1 && (n = readSome(ssl, fd, buf + got,
                                                           (int)(sizeof buf - 1 - got))) > 0)
          got += n;
        buf[got] = '\0';
        ok = strncmp(buf, "HTTP/1.1 200", 12) == 0;
      }
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
    if (ok)
      ++h->done;
    else
      ++h->failed;
  }
  return NULL;
}

static int runHandshake(void) {
  if (opt.threads < 1 || opt.threads > 1024) die("--threads out of range");
  struct Handshaker* hs = calloc((size_t)opt.threads, sizeof *hs);
  if (!hs) die("calloc");
  double start = now();
  handshake_end = start + opt.seconds;
  for (int i = 0; i < opt.threads; ++i)
    if (pthread_create(&hs[i].thread, NULL, handshakeLoop, &hs[i]) != 0) die("pthread_create");
  long long done = 0, failed = 0, resumed = 0;
  const char* protocol = "none";
  const char* group = "none";
  for (int i = 0; i < opt.threads; ++i) {
    pthread_join(hs[i].thread, NULL);
    done += hs[i].done;
    failed += hs[i].failed;
    resumed += hs[i].resumed;
    if (hs[i].protocol[0]) protocol = hs[i].protocol;
    if (hs[i].group[0]) group = hs[i].group;
  }
  double seconds = now() - start;
  // More than 1 % failures, or any resumed session, voids the run.
  int ok = done > 0 && failed * 100 <= done + failed && resumed == 0;
  printf("{\"mode\":\"handshake\",\"connections\":%lld,\"failed\":%lld,\"resumed\":%lld,"
         "\"protocol\":\"%s\",\"group\":\"%s\",\"seconds\":%.6f,\"ok\":%s}\n",
         done, failed, resumed, protocol, group, seconds, ok ? "true" : "false");
  free(hs);
  return ok ? 0 : 1;
}

static void parse(int argc, char** argv) {
  if (argc < 2) die("usage: loadgen bulk|ping|idle|sink --connect P --listen Q ...");
  opt.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const char* a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : NULL;
    if (!strcmp(a, "--client-tls")) {
      opt.client_tls = 1;
    } else if (!strcmp(a, "--sink-tls")) {
      opt.sink_tls = 1;
    } else if (!strcmp(a, "--tls13")) {
      opt.tls13 = 1;
    } else if (!v) {
      die("option needs a value");
    } else {
      ++i;
      if (!strcmp(a, "--connect"))
        opt.connect_port = atoi(v);
      else if (!strcmp(a, "--listen"))
        opt.listen_port = atoi(v);
      else if (!strcmp(a, "--cert"))
        opt.cert = v;
      else if (!strcmp(a, "--key"))
        opt.key = v;
      else if (!strcmp(a, "--streams"))
        opt.streams = atoi(v);
      else if (!strcmp(a, "--seconds"))
        opt.seconds = atof(v);
      else if (!strcmp(a, "--count"))
        opt.count = atoi(v);
      else if (!strcmp(a, "--threads"))
        opt.threads = atoi(v);
      else if (!strcmp(a, "--timeout"))
        opt.timeout = atoi(v);
      else if (!strcmp(a, "--groups"))
        opt.groups = v;
      else
        die("unknown option");
    }
  }
  int sink = !strcmp(opt.mode, "sink");
  int connectOnly = !strcmp(opt.mode, "idle") || !strcmp(opt.mode, "handshake");
  if ((!sink && opt.connect_port <= 0) || (!connectOnly && opt.listen_port <= 0))
    die("--connect or --listen missing");
  if (opt.count < 1 || opt.count > 200000) die("--count out of range");
}

int main(int argc, char** argv) {
  parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // A watchdog, so that a stuck relay cannot hold the harness forever.
  alarm(!strcmp(opt.mode, "idle") || !strcmp(opt.mode, "sink") ? 900u
                                                               : (unsigned)opt.seconds + 60u);
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  makeContexts();
  if (!strcmp(opt.mode, "bulk")) return runBulk();
  if (!strcmp(opt.mode, "ping")) return runPing();
  if (!strcmp(opt.mode, "idle")) return runIdle();
  if (!strcmp(opt.mode, "sink")) return runSink();
  if (!strcmp(opt.mode, "handshake")) return runHandshake();
  die("unknown mode");
  return 1;
}
