// TLS connection load for bench/conns.sh: what a new connection and an idle one cost a proxy.
//
//   tls_conns handshake HOST PORT SNI THREADS SECONDS
//     Each thread loops for SECONDS: TCP connect, a full TLS handshake (a fresh SSL each time, no session
//     cache and no tickets, so nothing is resumed), one `Connection: close` HTTP/1.1 GET, read until the
//     server closes. Prints one line of key=value figures: completed, failed (by stage), per_second, and
//     the protocol, cipher and group the server chose.
//
//   tls_conns idle HOST PORT SNI COUNT [h2]
//     Opens COUNT connections (HTTP/1.1 keep-alive, or HTTP/2 over ALPN "h2"), makes one GET on each and
//     reads the whole response, then prints "READY opened=N failed=F" and holds them until stdin closes or
//     SIGTERM, answering the server's PING and SETTINGS on h2 so that it sees a live peer. On exit it prints
//     on stderr how many the server closed while they were held.
//
// Every wait is bounded (5 s per connection). HOST must be a numeric IPv4 address.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define WAIT_MS 5000
#define SETUP_THREADS 8

static struct sockaddr_in g_addr;
static const char *g_sni;
static SSL_CTX *g_ctx;

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The first failure of each kind is worth seeing; the thousands after it are not.
static pthread_mutex_t g_report_mu = PTHREAD_MUTEX_INITIALIZER;
static int g_reported[4];
static void report_once(int kind, const char *fmt, ...) {
  pthread_mutex_lock(&g_report_mu);
  if (!g_reported[kind]) {
    g_reported[kind] = 1;
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "tls_conns: ");
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    unsigned long e = ERR_peek_last_error();
    if (e) fprintf(stderr, " (%s)", ERR_error_string(e, NULL));
    fputc('\n', stderr);
  }
  pthread_mutex_unlock(&g_report_mu);
  ERR_clear_error();
}

// A blocking socket connected within WAIT_MS, with WAIT_MS send and receive timeouts for what follows.
static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, (struct sockaddr *)&g_addr, sizeof g_addr) != 0) {
    if (errno != EINPROGRESS) goto fail;
    struct pollfd p = {.fd = fd, .events = POLLOUT};
    if (poll(&p, 1, WAIT_MS) != 1) goto fail;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      errno = err;
      goto fail;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct timeval tv = {.tv_sec = WAIT_MS / 1000, .tv_usec = (WAIT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
fail:;
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

static SSL_CTX *make_ctx(void) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return NULL;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The bench certificate is self-signed; what is measured is the server's work, not the chain check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, NULL);
  // Every handshake must be a full one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

static SSL *tls_open(int fd, const unsigned char *alpn, unsigned alpn_len) {
  SSL *ssl = SSL_new(g_ctx);
  if (!ssl) return NULL;
  SSL_set_tlsext_host_name(ssl, g_sni);
  if (alpn) SSL_set_alpn_protos(ssl, alpn, alpn_len);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    SSL_free(ssl);
    return NULL;
  }
  return ssl;
}

static int write_all(SSL *ssl, const void *buf, int len) {
  return len == 0 || SSL_write(ssl, buf, len) == len;
}

static const unsigned char kAlpnH1[] = "\x08http/1.1";
static const unsigned char kAlpnH2[] = "\x02h2";

// ---------------------------------------------------------------- handshake mode

static atomic_long g_done, g_fail_connect, g_fail_tls, g_fail_response;
static double g_deadline;
static char g_proto[32], g_cipher[64], g_group[32];
static atomic_int g_noted;
// What the server chose, from the first connection that got that far.
static void note_params(SSL *ssl) {
  if (atomic_exchange(&g_noted, 1)) return;
  snprintf(g_proto, sizeof g_proto, "%s", SSL_get_version(ssl));
  snprintf(g_cipher, sizeof g_cipher, "%s", SSL_get_cipher_name(ssl));
  int nid = SSL_get_negotiated_group(ssl);
  const char *g = nid > 0 ? OBJ_nid2sn(nid) : NULL;
  snprintf(g_group, sizeof g_group, "%s", g ? g : "unknown");
}

static void *handshake_loop(void *arg) {
  (void)arg;
  char req[512], buf[16384];
  int reqlen = snprintf(req, sizeof req, "GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", g_sni);
  while (now_s() < g_deadline) {
    int fd = dial();
    if (fd < 0) {
      atomic_fetch_add(&g_fail_connect, 1);
      report_once(0, "connect: %s", strerror(errno));
      continue;
    }
    SSL *ssl = tls_open(fd, kAlpnH1, sizeof kAlpnH1 - 1);
    if (!ssl) {
      atomic_fetch_add(&g_fail_tls, 1);
      report_once(1, "TLS handshake failed");
      close(fd);
      continue;
    }
    note_params(ssl);
    int ok = write_all(ssl, req, reqlen), got = 0, status_ok = 0;
    double until = now_s() + WAIT_MS / 1000.0;
    while (ok) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(ssl, n);
        ok = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0);
        break;
      }
      if (got == 0) status_ok = n >= 12 && memcmp(buf, "HTTP/1.1 200", 12) == 0;
      got += n;
      if (now_s() > until) ok = 0;
    }
    if (ok && status_ok) {
      atomic_fetch_add(&g_done, 1);
    } else {
      atomic_fetch_add(&g_fail_response, 1);
      report_once(2, "request: %s", got == 0 ? "no response" : status_ok ? "cut short" : "status is not 200");
    }
    SSL_free(ssl);
    close(fd);
  }
  return NULL;
}

static int run_handshakes(int threads, double seconds) {
  pthread_t *t = calloc((size_t)threads, sizeof *t);
  double start = now_s();
  g_deadline = start + seconds;
  for (int i = 0; i < threads; i++) {
    if (pthread_create(&t[i], NULL, handshake_loop, NULL) != 0) {
      fprintf(stderr, "tls_conns: cannot start thread %d\n", i);
      return 1;
    }
  }
  for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
  double elapsed = now_s() - start;
  long done = atomic_load(&g_done);
  long fc = atomic_load(&g_fail_connect), ft = atomic_load(&g_fail_tls), fr = atomic_load(&g_fail_response);
  printf("completed=%ld failed=%ld connect_failed=%ld tls_failed=%ld response_failed=%ld seconds=%.2f "
         "per_second=%.1f protocol=%s cipher=%s group=%s\n",
         done, fc + ft + fr, fc, ft, fr, elapsed, (double)done / elapsed, g_proto[0] ? g_proto : "none",
         g_cipher[0] ? g_cipher : "none", g_group[0] ? g_group : "none");
  free(t);
  return 0;
}

// ---------------------------------------------------------------- idle mode

struct conn {
  int fd;
  SSL *ssl;
  int closed;  // by the server while held
  // h2: bytes of a frame not yet complete
  unsigned char *pend;
  size_t pend_len, pend_cap;
};

static struct conn *g_conns;
static int g_count, g_h2;
static atomic_int g_opened, g_failed;

// HTTP/1.1 keep-alive: headers, then Content-Length bytes or chunks up to the last one.
static int h1_exchange(SSL *ssl) {
  char req[512];
  int reqlen = snprintf(req, sizeof req, "GET / HTTP/1.1\r\nHost: %s\r\n\r\n", g_sni);
  if (!write_all(ssl, req, reqlen)) return 0;
  char buf[65536];
  size_t got = 0;
  double until = now_s() + WAIT_MS / 1000.0;
  long body_start = -1, clen = -1;
  int chunked = 0;
  for (;;) {
    if (got == sizeof buf - 1 || now_s() > until) return 0;
    int n = SSL_read(ssl, buf + got, (int)(sizeof buf - 1 - got));
    if (n <= 0) return 0;
    got += (size_t)n;
    buf[got] = 0;
    if (body_start < 0) {
      char *end = strstr(buf, "\r\n\r\n");
      if (!end) continue;
      if (strncmp(buf, "HTTP/1.1 200", 12) != 0) return 0;
      body_start = end + 4 - buf;
      for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
        char *h = line + 2;
        if (strncasecmp(h, "content-length:", 15) == 0) clen = strtol(h + 15, NULL, 10);
        char *eol = strstr(h, "\r\n"), *v = strcasestr(h, "chunked");
        if (strncasecmp(h, "transfer-encoding:", 18) == 0 && v && v < eol) chunked = 1;
      }
      if (!chunked && clen < 0) return 0;  // a keep-alive response always says where it ends
    }
    if (chunked) {
      if (got >= (size_t)body_start + 5 && memcmp(buf + got - 5, "0\r\n\r\n", 5) == 0) return 1;
    } else if ((long)got - body_start >= clen) {
      return 1;
    }
  }
}

static void put_frame_header(unsigned char *p, uint32_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  p[0] = (unsigned char)(len >> 16);
  p[1] = (unsigned char)(len >> 8);
  p[2] = (unsigned char)len;
  p[3] = type;
  p[4] = flags;
  p[5] = (unsigned char)(stream >> 24 & 0x7f);
  p[6] = (unsigned char)(stream >> 16);
  p[7] = (unsigned char)(stream >> 8);
  p[8] = (unsigned char)stream;
}

// An HPACK integer with an N-bit prefix whose high bits are `first`.
static size_t hpack_int(unsigned char *p, uint8_t first, int bits, size_t v) {
  size_t max = ((size_t)1 << bits) - 1, n = 0;
  if (v < max) {
    p[n++] = (unsigned char)(first | v);
    return n;
  }
  p[n++] = (unsigned char)(first | max);
  for (v -= max; v >= 128; v >>= 7) p[n++] = (unsigned char)(v % 128 + 128);
  p[n++] = (unsigned char)v;
  return n;
}
// A literal field without indexing, its name from the static table, its value not Huffman-coded.
static size_t hpack_literal(unsigned char *p, int name_index, const char *value) {
  size_t n = hpack_int(p, 0x00, 4, (size_t)name_index), len = strlen(value);
  n += hpack_int(p + n, 0x00, 7, len);
  memcpy(p + n, value, len);
  return n + len;
}

enum { H2_DATA = 0, H2_HEADERS = 1, H2_RST_STREAM = 3, H2_SETTINGS = 4, H2_PING = 6, H2_GOAWAY = 7, H2_CONTINUATION = 9 };
enum { F_END_STREAM = 0x1, F_ACK = 0x1, F_END_HEADERS = 0x4, F_PADDED = 0x8, F_PRIORITY = 0x20 };

// Answers what a live client must (SETTINGS, PING); returns -1 on GOAWAY or a reset of stream 1, else 0.
static int h2_control(SSL *ssl, uint8_t type, uint8_t flags, const unsigned char *payload, uint32_t len) {
  unsigned char out[17];
  if (type == H2_SETTINGS && !(flags & F_ACK)) {
    put_frame_header(out, 0, H2_SETTINGS, F_ACK, 0);
    return write_all(ssl, out, 9) ? 0 : -1;
  }
  if (type == H2_PING && !(flags & F_ACK) && len == 8) {
    put_frame_header(out, 8, H2_PING, F_ACK, 0);
    memcpy(out + 9, payload, 8);
    return write_all(ssl, out, 17) ? 0 : -1;
  }
  if (type == H2_GOAWAY || type == H2_RST_STREAM) return -1;
  return 0;
}

// The :status of a response header block when its first field says it plainly; 0 when it cannot tell
// (dynamic table, Huffman-coded value).
static int h2_status(const unsigned char *p, uint32_t len, uint8_t flags) {
  if (flags & F_PADDED) {
    if (len < 1 || p[0] >= len) return 0;
    len -= 1u + p[0], p += 1;
  }
  if (flags & F_PRIORITY) {
    if (len < 5) return 0;
    p += 5, len -= 5;
  }
  if (len < 1) return 0;
  static const int indexed[] = {200, 204, 206, 304, 400, 404, 500};  // static table entries 8 to 14
  if (p[0] >= 0x88 && p[0] <= 0x8e) return indexed[p[0] - 0x88];
  // Literal (with, without or never indexing) with the :status name from the static table.
  int idx = -1;
  size_t off = 1;
  if ((p[0] & 0xc0) == 0x40) idx = p[0] & 0x3f;
  else if ((p[0] & 0xf0) == 0x00 || (p[0] & 0xf0) == 0x10) idx = p[0] & 0x0f;
  if (idx < 8 || idx > 14 || len < off + 4 || p[off] != 3) return 0;  // 3 octets, not Huffman-coded
  int v = 0;
  for (size_t i = off + 1; i < off + 4; i++) {
    if (p[i] < '0' || p[i] > '9') return 0;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

static int h2_exchange(SSL *ssl) {
  unsigned char out[1024];
  size_t n = 0;
  memcpy(out, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
  n = 24;
  put_frame_header(out + n, 0, H2_SETTINGS, 0, 0);
  n += 9;
  size_t hdr = n;
  n += 9;
  n += hpack_literal(out + n, 2, "GET");     // :method
  n += hpack_literal(out + n, 6, "https");   // :scheme
  n += hpack_literal(out + n, 4, "/");       // :path
  n += hpack_literal(out + n, 1, g_sni);     // :authority
  put_frame_header(out + hdr, (uint32_t)(n - hdr - 9), H2_HEADERS, F_END_STREAM | F_END_HEADERS, 1);
  if (!write_all(ssl, out, (int)n)) return 0;

  // Frames up to the end of stream 1; the server's SETTINGS get their ACK on the way.
  unsigned char buf[65536];
  size_t got = 0;
  int ended = 0, headers_open = 0, status = 0;
  double until = now_s() + WAIT_MS / 1000.0;
  for (;;) {
    while (got >= 9) {
      uint32_t len = (uint32_t)buf[0] << 16 | (uint32_t)buf[1] << 8 | buf[2];
      uint8_t type = buf[3], flags = buf[4];
      uint32_t stream = ((uint32_t)buf[5] << 24 | (uint32_t)buf[6] << 16 | (uint32_t)buf[7] << 8 | buf[8]) & 0x7fffffff;
      if (len + 9 > sizeof buf) return 0;
      if (got < len + 9) break;
      const unsigned char *payload = buf + 9;
      if (stream == 0 || type == H2_RST_STREAM || type == H2_GOAWAY) {
        if (h2_control(ssl, type, flags, payload, len) < 0) return 0;
      } else if (stream == 1) {
        if (type == H2_HEADERS) {
          if (!status) status = h2_status(payload, len, flags);
          headers_open = !(flags & F_END_HEADERS);
        } else if (type == H2_CONTINUATION && (flags & F_END_HEADERS)) {
          headers_open = 0;
        }
        if ((type == H2_HEADERS || type == H2_DATA) && (flags & F_END_STREAM)) ended = 1;
      }
      memmove(buf, buf + 9 + len, got - 9 - len);
      got -= 9 + len;
    }
    if (ended && !headers_open) return status == 0 || status == 200;
    if (now_s() > until) return 0;
    int r = SSL_read(ssl, buf + got, (int)(sizeof buf - got));
    if (r <= 0) return 0;
    got += (size_t)r;
  }
}

static void *idle_setup(void *arg) {
  long slice = (long)arg;
  for (int i = (int)slice; i < g_count; i += SETUP_THREADS) {
    struct conn *c = &g_conns[i];
    c->fd = dial();
    if (c->fd < 0) {
      report_once(0, "connect: %s", strerror(errno));
      goto fail;
    }
    c->ssl = g_h2 ? tls_open(c->fd, kAlpnH2, sizeof kAlpnH2 - 1) : tls_open(c->fd, kAlpnH1, sizeof kAlpnH1 - 1);
    if (!c->ssl) {
      report_once(1, "TLS handshake failed");
      goto fail;
    }
    if (g_h2) {
      const unsigned char *proto;
      unsigned plen;
      SSL_get0_alpn_selected(c->ssl, &proto, &plen);
      if (plen != 2 || memcmp(proto, "h2", 2) != 0) {
        report_once(3, "the server did not select h2");
        goto fail;
      }
    }
    if (!(g_h2 ? h2_exchange(c->ssl) : h1_exchange(c->ssl))) {
      report_once(2, "request on an idle connection failed");
      goto fail;
    }
    atomic_fetch_add(&g_opened, 1);
    continue;
  fail:
    if (c->ssl) SSL_free(c->ssl);
    if (c->fd >= 0) close(c->fd);
    c->ssl = NULL, c->fd = -1;
    atomic_fetch_add(&g_failed, 1);
  }
  return NULL;
}

static volatile sig_atomic_t g_stop;
static void on_term(int sig) {
  (void)sig;
  g_stop = 1;
}

// While held: an h1 connection that turns readable has been closed (or is being closed) by the server; an h2
// one may carry PING, SETTINGS or GOAWAY.
static void held_readable(struct conn *c) {
  unsigned char tmp[4096];
  for (;;) {
    int r = SSL_read(c->ssl, tmp, sizeof tmp);
    if (r <= 0) {
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ) return;
      c->closed = 1;
      return;
    }
    if (!g_h2) {
      c->closed = 1;  // nothing is asked on a held connection
      return;
    }
    if (c->pend_len + (size_t)r > c->pend_cap) {
      size_t cap = c->pend_cap ? c->pend_cap : 256;
      while (cap < c->pend_len + (size_t)r) cap *= 2;
      unsigned char *p = realloc(c->pend, cap);
      if (!p) {
        c->closed = 1;
        return;
      }
      c->pend = p, c->pend_cap = cap;
    }
    memcpy(c->pend + c->pend_len, tmp, (size_t)r);
    c->pend_len += (size_t)r;
    while (c->pend_len >= 9) {
      uint32_t len = (uint32_t)c->pend[0] << 16 | (uint32_t)c->pend[1] << 8 | c->pend[2];
      if (c->pend_len < len + 9) break;
      if (h2_control(c->ssl, c->pend[3], c->pend[4], c->pend + 9, len) < 0) {
        c->closed = 1;
        return;
      }
      memmove(c->pend, c->pend + 9 + len, c->pend_len - 9 - len);
      c->pend_len -= 9 + len;
    }
  }
}

static int run_idle(int count, int h2) {
  g_count = count, g_h2 = h2;
  g_conns = calloc((size_t)count, sizeof *g_conns);
  pthread_t t[SETUP_THREADS];
  for (long i = 0; i < SETUP_THREADS; i++) pthread_create(&t[i], NULL, idle_setup, (void *)i);
  for (int i = 0; i < SETUP_THREADS; i++) pthread_join(t[i], NULL);
  printf("READY opened=%d failed=%d\n", atomic_load(&g_opened), atomic_load(&g_failed));
  fflush(stdout);

  struct sigaction sa = {.sa_handler = on_term};  // no SA_RESTART: poll must return on SIGTERM
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  struct pollfd *p = calloc((size_t)count + 1, sizeof *p);
  p[0].fd = 0, p[0].events = POLLIN;
  for (int i = 0; i < count; i++) {
    struct conn *c = &g_conns[i];
    p[i + 1].fd = c->fd, p[i + 1].events = POLLIN;
    if (c->fd >= 0) fcntl(c->fd, F_SETFL, fcntl(c->fd, F_GETFL) | O_NONBLOCK);
  }
  int closed = 0;
  while (!g_stop) {
    int r = poll(p, (nfds_t)count + 1, 1000);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (p[0].revents) {
      char b[256];
      ssize_t n = read(0, b, sizeof b);
      if (n <= 0) break;
    }
    for (int i = 0; i < count; i++) {
      if (!p[i + 1].revents) continue;
      struct conn *c = &g_conns[i];
      held_readable(c);
      if (c->closed) {
        closed++;
        p[i + 1].fd = -1;
      }
    }
  }
  fprintf(stderr, "closed_by_server=%d\n", closed);
  // Closed at exit with the process; a close_notify each would only add work to the proxy being measured.
  return 0;
}

// ---------------------------------------------------------------- main

static void usage(void) {
  fprintf(stderr,
          "usage: tls_conns handshake HOST PORT SNI THREADS SECONDS\n"
          "       tls_conns idle HOST PORT SNI COUNT [h2]\n");
  exit(2);
}

int main(int argc, char **argv) {
  if (argc < 6) usage();
  signal(SIGPIPE, SIG_IGN);
  memset(&g_addr, 0, sizeof g_addr);
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons((uint16_t)atoi(argv[3]));
  if (inet_pton(AF_INET, argv[2], &g_addr.sin_addr) != 1) usage();
  g_sni = argv[4];
  if (strlen(g_sni) > 255) usage();
  g_ctx = make_ctx();
  if (!g_ctx) {
    fprintf(stderr, "tls_conns: no TLS context\n");
    return 1;
  }
  if (strcmp(argv[1], "handshake") == 0) {
    if (argc != 7) usage();
    int threads = atoi(argv[5]);
    double seconds = atof(argv[6]);
    if (threads < 1 || seconds <= 0) usage();
    return run_handshakes(threads, seconds);
  }
  if (strcmp(argv[1], "idle") == 0) {
    if (argc > 7 || (argc == 7 && strcmp(argv[6], "h2") != 0)) usage();
    int count = atoi(argv[5]);
    if (count < 1) usage();
    return run_idle(count, argc == 7);
  }
  usage();
}
