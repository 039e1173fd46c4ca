/* Run under the preloaded interposer with heap tracing asked for: threads
 * that allocate at once, a child made by fork that allocates, the aligned
 * allocations that the interposer passes through to the C library (freed
 * through its traced free), and strdup.  Checks its own private buffer and
 * prints "probe ok" when every call it made was recorded as it should be. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quavtrac.h"

#define THREADS 4
#define CALLS 50

static char lines[XTR_PRIVATE_BUFFER_SIZE];
static char program[4096];

/* How many texts of this process's private buffer contain both `a` and `b`. */
static int count(const char* a, const char* b) {
  uint32_t status = 0;
  size_t at = 0;
  int n = 0;
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return -1;
  while (at < sizeof lines && lines[at] != '\0') {
    if (strstr(lines + at, a) != NULL && (b == NULL || strstr(lines + at, b) != NULL)) n++;
    at += strlen(lines + at) + 1;
  }
  return n;
}

static void* worker(void* arg) {
  int i;
  size_t base = (size_t)(uintptr_t)arg;
  for (i = 0; i < CALLS; i++) {
    char* p = malloc(base + (size_t)i);
    if (p == NULL) return arg;
    p[0] = 1;
    free(p);
  }
  return NULL;
}

static int check(int ok, const char* what) {
  if (!ok) printf("failed: %s\n", what);
  return ok;
}

int main(void) {
  pthread_t threads[THREADS];
  char own[4200];
  void* aligned[4];
  size_t i;
  int ok = 1, status = 0;
  char* copy;
  pid_t child;
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);

  if (n <= 0) return 1;
  program[n] = '\0';
  snprintf(own, sizeof own, "file: %s line number:", program);

  /* Armed at load: the region is attached before any trace call. */
  ok &= check(xtr_get_hdr() != NULL && xtr_get_hdr()->traceMemCalls != 0, "armed at load");

  /* Threads: sizes 1000.., 2000.., ... tell them apart. */
  for (i = 0; i < THREADS; i++)
    if (pthread_create(&threads[i], NULL, worker, (void*)(uintptr_t)(1000 * (i + 1))) != 0)
      return 1;
  for (i = 0; i < THREADS; i++) pthread_join(threads[i], NULL);
  ok &= check(count("HEAPI__F: -> malloc(size:1", own) == CALLS, "thread 1 mallocs");
  ok &= check(count("HEAPI__F: -> malloc(size:4", own) == CALLS, "thread 4 mallocs");

  /* strdup from the program: four messages, the copy made. */
  copy = strdup("probe");
  ok &= check(copy != NULL && strcmp(copy, "probe") == 0, "strdup copies");
  ok &= check(count("HEAPI__F: -> strdup(size:6 bytes", own) == 1, "strdup traced");
  ok &= check(count("HEAPI__F: <- strdup", NULL) >= 1, "strdup ends");
  free(copy);

  /* Aligned allocations: the C library's own, freed through the traced free. */
  ok &= check(posix_memalign(&aligned[0], 64, 100) == 0 && ((uintptr_t)aligned[0] & 63) == 0,
              "posix_memalign");
  aligned[1] = aligned_alloc(128, 256);
  aligned[2] = memalign(256, 10);
  aligned[3] = valloc(10);
  ok &= check(aligned[1] != NULL && ((uintptr_t)aligned[1] & 127) == 0, "aligned_alloc");
  ok &= check(aligned[2] != NULL && ((uintptr_t)aligned[2] & 255) == 0, "memalign");
  ok &= check(aligned[3] != NULL, "valloc");
  ok &= check(malloc_usable_size(aligned[0]) >= 100, "malloc_usable_size of an aligned block");
  copy = malloc(33);
  ok &= check(copy != NULL && malloc_usable_size(copy) >= 33, "malloc_usable_size");
  free(copy);
  for (i = 0; i < 4; i++) free(aligned[i]);
  ok &= check(count("HEAPI__F: -> free(ptr:", NULL) >= THREADS * CALLS + 6, "frees traced");

  /* A child: its calls are its own, recorded in its own private buffer. */
  fflush(stdout);
  child = fork();
  if (child == 0) {
    char* p = malloc(777);
    int mine = count("HEAPI__F: -> malloc(size:777 bytes", own);
    free(p);
    _exit(p != NULL && mine == 1 ? 0 : 3);
  }
  ok &= check(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == 0,
              "the child traces");
  ok &= check(count("HEAPI__F: -> malloc(size:777 bytes", NULL) == 0,
              "the child's calls are not ours");

  if (!ok) return 1;
  printf("probe ok\n");
  return 0;
}
