/* An independent count of a process's heap calls, preloaded ahead of the
 * interposer under test: each function counts its call and passes it on to
 * the next definition of its name (the interposer), which sees this object as
 * the caller.  The counts live in a
 * shared mapping of COUNT_PREFIX.PID (COUNT_PREFIX.PID.N for a later image of
 * the same process), so they are complete whenever the process ends; a fork
 * child counts in a file of its own.  A free of null is not counted: the
 * record leaves it out too. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { MALLOC, CALLOC, REALLOC, FREE, STRDUP, ALIGNED, KINDS };

static unsigned long early[KINDS]; /* before the file is open */
static unsigned long* counts = early;

static void* (*next_malloc)(size_t);
static void* (*next_calloc)(size_t, size_t);
static void* (*next_realloc)(void*, size_t);
static void (*next_free)(void*);
static char* (*next_strdup)(const char*);
static void* (*next_memalign)(size_t, size_t);
static void* (*next_aligned_alloc)(size_t, size_t);
static int (*next_posix_memalign)(void**, size_t, size_t);

/* dlsym's own allocations, before the next functions are known. */
static char bootstrap[65536];
static size_t bootstrapUsed;
static int resolving;

static void open_counts(void) {
  const char* prefix = getenv("COUNT_PREFIX");
  char name[4096];
  int image, fd = -1;
  void* m;
  if (prefix == NULL) return;
  for (image = 1; image < 64 && fd < 0; image++) {
    if (image == 1)
      snprintf(name, sizeof name, "%s.%d", prefix, (int)getpid());
    else
      snprintf(name, sizeof name, "%s.%d.%d", prefix, (int)getpid(), image);
    fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return;
  }
  if (fd < 0 || ftruncate(fd, 4096) != 0) return;
  m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return;
  memcpy(m, early, sizeof early);
  counts = m;
}

static void in_child(void) {
  memset(early, 0, sizeof early);
  counts = early;
  open_counts();
}

static void resolve(void) {
  resolving = 1;
  next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
  next_calloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
  next_realloc = (void* (*)(void*, size_t))dlsym(RTLD_NEXT, "realloc");
  next_free = (void (*)(void*))dlsym(RTLD_NEXT, "free");
  next_strdup = (char* (*)(const char*))dlsym(RTLD_NEXT, "strdup");
  next_memalign = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
  next_aligned_alloc = (void* (*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
  next_posix_memalign = (int (*)(void**, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
  resolving = 0;
  open_counts();
  pthread_atfork(NULL, NULL, in_child);
}

static int ready(void) {
  if (next_free == NULL && !resolving) resolve();
  return next_free != NULL;
}

static void* from_bootstrap(size_t n) {
  void* p;
  n = (n + 15) & ~(size_t)15;
  if (bootstrapUsed + n > sizeof bootstrap) return NULL;
  p = bootstrap + bootstrapUsed;
  bootstrapUsed += n;
  return p;
}

static int in_bootstrap(const void* p) {
  return (const char*)p >= bootstrap && (const char*)p < bootstrap + sizeof bootstrap;
}

static void count(int kind) { __atomic_add_fetch(&counts[kind], 1, __ATOMIC_RELAXED); }

void* malloc(size_t n) {
  if (!ready()) return from_bootstrap(n);
  count(MALLOC);
  return next_malloc(n);
}

void* calloc(size_t k, size_t n) {
  if (!ready()) return from_bootstrap(k * n); /* zero: static storage */
  count(CALLOC);
  return next_calloc(k, n);
}

void* realloc(void* p, size_t n) {
  if (!ready() || in_bootstrap(p)) return NULL;
  count(REALLOC);
  return next_realloc(p, n);
}

void free(void* p) {
  if (p == NULL || in_bootstrap(p) || !ready()) return;
  count(FREE);
  next_free(p);
}

char* strdup(const char* s) {
  if (!ready()) return NULL;
  count(STRDUP);
  return next_strdup(s);
}

void* memalign(size_t a, size_t n) {
  if (!ready()) return NULL;
  count(ALIGNED);
  return next_memalign(a, n);
}

void* aligned_alloc(size_t a, size_t n) {
  if (!ready()) return NULL;
  count(ALIGNED);
  return next_aligned_alloc(a, n);
}

int posix_memalign(void** out, size_t a, size_t n) {
  if (!ready()) return ENOMEM;
  count(ALIGNED);
  return next_posix_memalign(out, a, n);
}
