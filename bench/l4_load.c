// TCP and UDP load for bench/l4.sh: the backend and the clients of an L4 relay.
//
// Every TCP connection opens with the bytes of HELLO (a TLS ClientHello naming the route's host, so an SNI
// router picks the relay route; other proxies pass it through as any bytes), then one command byte:
//   'C'           the backend answers one byte "k" and closes: a whole connection's life through the relay;
//   'D' + 8 bytes the backend sends that many bytes (big-endian count) and closes: a bulk transfer.
// The backend skips one TLS record (5-byte header and its length) before the command.
//
//   l4_load serve-tcp IP PORT THREADS         backend; THREADS threads accept on one socket
//   l4_load download IP PORT HELLO BYTES      one transfer: prints seconds=S bytes=N (fails when short)
//   l4_load conns IP PORT HELLO THREADS SECS  each thread: connect, hello+'C', read "k", read to the close,
//                                             close; prints completed, failed, per_second and the p50 and
//                                             p99 of one connection's time in ms
//   l4_load serve-udp IP PORT THREADS         UDP echo, one SO_REUSEPORT socket per thread
//   l4_load udp IP PORT THREADS SECS WINDOW SIZE
//       each thread has a socket of its own (one relay session each) and keeps WINDOW datagrams of SIZE
//       bytes in flight: each echo sent back lets one more go; 50 ms without one counts the window as lost
//       and sends a fresh one. Prints received, lost, per_second (echoes received per second).
//
// Every wait is bounded. IP must be a numeric IPv4 address.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define WAIT_MS 10000
#define BULK_CHUNK (1 << 20)
#define UDP_LOST_MS 50

static struct sockaddr_in addr;
static char *hello;
static size_t helloLen;
static int threads;
static double seconds;
static atomic_long completed, failed, lost;
static int udpWindow, udpSize;

static void die(const char *what) {
  perror(what);
  exit(1);
}

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void parseAddr(const char *ip, const char *port) {
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(port));
  if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
    fprintf(stderr, "not an IPv4 address: %s\n", ip);
    exit(2);
  }
}

static void readHello(const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) die(path);
  hello = malloc(65536);
  helloLen = fread(hello, 1, 65536, f);
  fclose(f);
  if (helloLen < 5) {
    fprintf(stderr, "%s: too short for a TLS record\n", path);
    exit(2);
  }
}

static void setTimeouts(int fd) {
  struct timeval tv = {WAIT_MS / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

static int readFull(int fd, void *buf, size_t n) {
  char *p = buf;
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static int writeFull(int fd, const void *buf, size_t n) {
  const char *p = buf;
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

// ---- TCP backend ----

static int listenFd;
static char bulk[BULK_CHUNK];

static void serveOne(int fd) {
  unsigned char head[5];
  char skip[4096];
  setTimeouts(fd);
  if (readFull(fd, head, 5) < 0) return;
  size_t rec = (size_t)head[3] << 8 | head[4];
  while (rec > 0) {
    size_t n = rec < sizeof skip ? rec : sizeof skip;
    if (readFull(fd, skip, n) < 0) return;
    rec -= n;
  }
  char cmd;
  if (readFull(fd, &cmd, 1) < 0) return;
  if (cmd == 'C') {
    (void)writeFull(fd, "k", 1);
  } else if (cmd == 'D') {
    unsigned char b[8];
    if (readFull(fd, b, 8) < 0) return;
    uint64_t left = 0;
    for (int i = 0; i < 8; i++) left = left << 8 | b[i];
    while (left > 0) {
      size_t n = left < BULK_CHUNK ? (size_t)left : BULK_CHUNK;
      if (writeFull(fd, bulk, n) < 0) return;
      left -= n;
    }
  }
}

static void *acceptLoop(void *arg) {
  (void)arg;
  for (;;) {
    int fd = accept(listenFd, NULL, NULL);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      die("accept");
    }
    serveOne(fd);
    close(fd);
  }
  return NULL;
}

static void serveTCP(void) {
  listenFd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listenFd, (struct sockaddr *)&addr, sizeof addr) < 0) die("bind");
  if (listen(listenFd, 4096) < 0) die("listen");
  memset(bulk, 'b', sizeof bulk);
  printf("READY\n");
  fflush(stdout);
  pthread_t t[64];
  for (int i = 0; i < threads && i < 64; i++) pthread_create(&t[i], NULL, acceptLoop, NULL);
  for (int i = 0; i < threads && i < 64; i++) pthread_join(t[i], NULL);
}

// ---- TCP clients ----

static int dialAndSend(const char *cmd, size_t cmdLen) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  setTimeouts(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0 || writeFull(fd, hello, helloLen) < 0 ||
      writeFull(fd, cmd, cmdLen) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void download(uint64_t bytes) {
  char cmd[9] = {'D'};
  for (int i = 0; i < 8; i++) cmd[1 + i] = (char)(bytes >> (56 - 8 * i));
  double t0 = now();
  int fd = dialAndSend(cmd, sizeof cmd);
  if (fd < 0) die("connect");
  static char buf[BULK_CHUNK];
  uint64_t got = 0;
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0) die("read");
    if (r == 0) break;
    got += (uint64_t)r;
  }
  close(fd);
  printf("seconds=%.3f bytes=%llu\n", now() - t0, (unsigned long long)got);
  if (got != bytes) exit(1);
}

// Connection times (connect to close) of the completed connections, for the percentiles.
#define MAX_SAMPLES (1 << 22)
static float *samples;
static atomic_long sampleCount;

static void *connLoop(void *arg) {
  (void)arg;
  double end = now() + seconds;
  for (double t0 = now(); t0 < end; t0 = now()) {
    int fd = dialAndSend("C", 1);
    if (fd < 0) {
      atomic_fetch_add(&failed, 1);
      continue;
    }
    char c = 0, extra;
    int ok = read(fd, &c, 1) == 1 && c == 'k' && read(fd, &extra, 1) == 0;
    close(fd);
    atomic_fetch_add(ok ? &completed : &failed, 1);
    if (ok) {
      long i = atomic_fetch_add(&sampleCount, 1);
      if (i < MAX_SAMPLES) samples[i] = (float)((now() - t0) * 1000);
    }
  }
  return NULL;
}

static int byValue(const void *a, const void *b) {
  float x = *(const float *)a, y = *(const float *)b;
  return (x > y) - (x < y);
}

// " p50_ms=... p99_ms=..." of the samples taken, or nothing without any.
static void printPercentiles(void) {
  long n = atomic_load(&sampleCount);
  if (n > MAX_SAMPLES) n = MAX_SAMPLES;
  if (n == 0) return;
  qsort(samples, (size_t)n, sizeof *samples, byValue);
  printf(" p50_ms=%.2f p99_ms=%.2f", samples[n / 2], samples[(long)(n * 0.99)]);
}

static void runThreads(void *(*fn)(void *)) {
  pthread_t t[256];
  int n = threads < 256 ? threads : 256;
  double t0 = now();
  for (int i = 0; i < n; i++) pthread_create(&t[i], NULL, fn, NULL);
  for (int i = 0; i < n; i++) pthread_join(t[i], NULL);
  double el = now() - t0;
  long c = atomic_load(&completed);
  printf("completed=%ld failed=%ld lost=%ld per_second=%.0f", c, atomic_load(&failed), atomic_load(&lost),
         c / el);
  printPercentiles();
  printf("\n");
}

// ---- UDP ----

static void *udpEchoLoop(void *arg) {
  (void)arg;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd, (struct sockaddr *)&addr, sizeof addr) < 0) die("bind udp");
  enum { kBatch = 64 };
  static __thread char bufs[kBatch][2048];
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  struct sockaddr_in from[kBatch];
  for (;;) {
    for (int i = 0; i < kBatch; i++) {
      iov[i] = (struct iovec){bufs[i], sizeof bufs[i]};
      msgs[i].msg_hdr = (struct msghdr){.msg_name = &from[i], .msg_namelen = sizeof from[i], .msg_iov = &iov[i],
                                        .msg_iovlen = 1};
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, NULL);
    if (n <= 0) continue;
    for (int i = 0; i < n; i++) iov[i].iov_len = msgs[i].msg_len;
    (void)sendmmsg(fd, msgs, (unsigned)n, 0);
  }
  return NULL;
}

static void serveUDP(void) {
  pthread_t t[64];
  printf("READY\n");
  fflush(stdout);
  for (int i = 0; i < threads && i < 64; i++) pthread_create(&t[i], NULL, udpEchoLoop, NULL);
  for (int i = 0; i < threads && i < 64; i++) pthread_join(t[i], NULL);
}

static void *udpClientLoop(void *arg) {
  (void)arg;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr *)&addr, sizeof addr) < 0) die("udp connect");
  char *buf = calloc(1, (size_t)udpSize > 2048 ? (size_t)udpSize : 2048);
  double end = now() + seconds;
  int credit = udpWindow;
  long got = 0, gone = 0;
  while (now() < end) {
    for (; credit > 0; credit--) (void)send(fd, buf, (size_t)udpSize, 0);
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, UDP_LOST_MS) <= 0) {
      gone += udpWindow;  // an upper bound: late echoes of this window still count as received below
      credit = udpWindow;
      continue;
    }
    while (recv(fd, buf, 2048, MSG_DONTWAIT) > 0) {
      got++;
      if (credit < udpWindow) credit++;  // a late echo of a window already counted lost sends no extra
    }
  }
  atomic_fetch_add(&completed, got);
  atomic_fetch_add(&lost, gone);
  free(buf);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: see the head of l4_load.c\n");
    return 2;
  }
  const char *mode = argv[1];
  parseAddr(argv[2], argv[3]);
  if (!strcmp(mode, "serve-tcp") && argc == 5) {
    threads = atoi(argv[4]);
    serveTCP();
  } else if (!strcmp(mode, "download") && argc == 6) {
    readHello(argv[4]);
    download(strtoull(argv[5], NULL, 10));
  } else if (!strcmp(mode, "conns") && argc == 7) {
    readHello(argv[4]);
    threads = atoi(argv[5]);
    seconds = atof(argv[6]);
    samples = malloc(sizeof *samples * MAX_SAMPLES);
    if (!samples) die("malloc");
    runThreads(connLoop);
  } else if (!strcmp(mode, "serve-udp") && argc == 5) {
    threads = atoi(argv[4]);
    serveUDP();
  } else if (!strcmp(mode, "udp") && argc == 8) {
    threads = atoi(argv[4]);
    seconds = atof(argv[5]);
    udpWindow = atoi(argv[6]);
    udpSize = atoi(argv[7]);
    if (udpSize < 1 || udpSize > 2048 || udpWindow < 1) {
      fprintf(stderr, "SIZE 1..2048, WINDOW >= 1\n");
      return 2;
    }
    runThreads(udpClientLoop);
  } else {
    fprintf(stderr, "usage: see the head of l4_load.c\n");
    return 2;
  }
  return 0;
}
