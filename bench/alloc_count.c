// Counts heap allocation calls of a process, for bench/percall.sh. Loaded with LD_PRELOAD; forwards to glibc's
// allocator (so pointers may cross between the counted and uncounted entry points) and appends one line
//   pid=<pid> allocs=<n> frees=<n> bytes=<n>
// to the file named by ALLOC_COUNT_OUT each time the process gets SIGRTMAX-3, and once at exit. C++'s operator
// new and delete are taken over too (a process linked with another allocator exports its own), so every
// allocation is counted and freed by the same allocator. The counters only grow; a caller takes the
// difference of two lines.
//
//   cc -O2 -shared -fPIC -o alloc_count.so alloc_count.c
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong allocs, frees, bytes;
static int outFd = -1;

static inline void Count(size_t n) {
  atomic_fetch_add_explicit(&allocs, 1, memory_order_relaxed);
  atomic_fetch_add_explicit(&bytes, n, memory_order_relaxed);
}

void* malloc(size_t n) {
  Count(n);
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  Count(count * n);
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  // realloc(p, 0) frees; realloc(NULL, n) allocates; anything else may move the block and counts as one.
  if (p && n == 0) {
    atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  } else {
    Count(n);
  }
  return __libc_realloc(p, n);
}
void* reallocarray(void* p, size_t count, size_t n) {
  if (n && count > SIZE_MAX / n) {
    errno = ENOMEM;
    return NULL;
  }
  return realloc(p, count * n);
}
void free(void* p) {
  if (!p) return;
  atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  __libc_free(p);
}
void* memalign(size_t align, size_t n) {
  Count(n);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) { return memalign(align, n); }
int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(size_t n) { return memalign((size_t)sysconf(_SC_PAGESIZE), n); }
void* pvalloc(size_t n) {
  size_t page = (size_t)sysconf(_SC_PAGESIZE);
  return memalign(page, (n + page - 1) & ~(page - 1));
}

// operator new and delete in all their forms (Itanium C++ ABI names), routed through the counted calls above.
void* _Znwm(size_t n) { return malloc(n ? n : 1); }
void* _Znam(size_t n) { return malloc(n ? n : 1); }
void* _ZnwmRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void* _ZnamRKSt9nothrow_t(size_t n, const void* tag) { (void)tag; return malloc(n ? n : 1); }
void* _ZnwmSt11align_val_t(size_t n, size_t align) { return memalign(align, n ? n : 1); }
void* _ZnamSt11align_val_t(size_t n, size_t align) { return memalign(align, n ? n : 1); }
void* _ZnwmSt11align_val_tRKSt9nothrow_t(size_t n, size_t align, const void* tag) {
  (void)tag;
  return memalign(align, n ? n : 1);
}
void* _ZnamSt11align_val_tRKSt9nothrow_t(size_t n, size_t align, const void* tag) {
  (void)tag;
  return memalign(align, n ? n : 1);
}
void _ZdlPv(void* p) { free(p); }
void _ZdaPv(void* p) { free(p); }
void _ZdlPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdaPvm(void* p, size_t n) { (void)n; free(p); }
void _ZdlPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; free(p); }
void _ZdaPvRKSt9nothrow_t(void* p, const void* tag) { (void)tag; free(p); }
void _ZdlPvSt11align_val_t(void* p, size_t align) { (void)align; free(p); }
void _ZdaPvSt11align_val_t(void* p, size_t align) { (void)align; free(p); }
void _ZdlPvmSt11align_val_t(void* p, size_t n, size_t align) { (void)n; (void)align; free(p); }
void _ZdaPvmSt11align_val_t(void* p, size_t n, size_t align) { (void)n; (void)align; free(p); }

// Async-signal-safe: digits by hand, one write(2) per line (O_APPEND keeps lines of forked workers whole).
static char* PutNum(char* at, unsigned long v) {
  char tmp[24];
  int len = 0;
  do {
    tmp[len++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (len) *at++ = tmp[--len];
  return at;
}
static char* PutText(char* at, const char* s) {
  size_t len = strlen(s);
  memcpy(at, s, len);
  return at + len;
}
static void Report(void) {
  if (outFd < 0) return;
  char line[160];
  char* at = PutText(line, "pid=");
  at = PutNum(at, (unsigned long)getpid());
  at = PutText(at, " allocs=");
  at = PutNum(at, atomic_load_explicit(&allocs, memory_order_relaxed));
  at = PutText(at, " frees=");
  at = PutNum(at, atomic_load_explicit(&frees, memory_order_relaxed));
  at = PutText(at, " bytes=");
  at = PutNum(at, atomic_load_explicit(&bytes, memory_order_relaxed));
  *at++ = '\n';
  int saved = errno;
  ssize_t ignored = write(outFd, line, (size_t)(at - line));
  (void)ignored;
  errno = saved;
}
static void OnSignal(int sig) {
  (void)sig;
  Report();
}

__attribute__((constructor)) static void Start(void) {
  const char* path = getenv("ALLOC_COUNT_OUT");
  if (!path || !*path) return;
  outFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (outFd < 0) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGRTMAX - 3, &sa, NULL);
}
__attribute__((destructor)) static void Stop(void) { Report(); }
