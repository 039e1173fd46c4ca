/* A program that traces and then dies, for the post-mortem tests.
 *
 *   pm_app crash DIR HOLD [FLAGS]
 *                           traces classes T, F, D and L, then raises
 *                           SIGSEGV in DIR (its working directory, where a
 *                           kernel core goes).  HOLD 1: the SIGSEGV handler
 *                           writes "S" on standard output and waits, for a
 *                           debugger to write the core.  FLAGS: "t" traces
 *                           and crashes in a second thread (the main one
 *                           waits for it); "f" sets coredump_filter to the
 *                           kernel's default (shared file mappings left out).
 *   pm_app burst FILE       traces "PMAPP  D:seq=N" without end; after each
 *                           call returns, the 64-bit count of finished calls
 *                           is stored at the start of FILE (mapped shared).
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "quavtrac.h"

static void on_segv(int sig) {
  (void)sig;
  (void)!write(STDOUT_FILENO, "S", 1);
  for (;;) pause();
}

static int hold_in_handler;

static void* trace_and_crash(void* unused) {
  (void)unused;
  for (int i = 0; i < 50; ++i) {
    xtr_trace("PMAPP  T:seq=%d", 4 * i);
    xtr_trace("PMAPP  F:seq=%d", 4 * i + 1);
    xtr_trace("PMAPP  D:seq=%d", 4 * i + 2);
    xtr_trace("PMAPP  L:seq=%d", 4 * i + 3);
  }
  xtr_trace("PMAPP  F:last words");
  /* The default action, or the holding handler, in place of whatever a
   * sanitizer runtime installed. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = hold_in_handler ? on_segv : SIG_DFL;
  sigaction(SIGSEGV, &sa, NULL);
  raise(SIGSEGV); /* to the calling thread */
  return NULL;
}

static int crash(const char* dir, int hold, const char* flags) {
  struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
  setrlimit(RLIMIT_CORE, &unlimited);
  if (chdir(dir) != 0) return 3;
  /* Shared file mappings too: a private buffer kept in a file is in the core. */
  int fd = open("/proc/self/coredump_filter", O_WRONLY);
  if (fd >= 0) {
    (void)!write(fd, strchr(flags, 'f') ? "0x33" : "0x3f", 4);
    close(fd);
  }
  hold_in_handler = hold;
  if (strchr(flags, 't')) {
    pthread_t t;
    if (pthread_create(&t, NULL, trace_and_crash, NULL) != 0) return 3;
    pthread_join(t, NULL);
  } else {
    trace_and_crash(NULL);
  }
  return 4;
}

static int burst(const char* file) {
  int fd = open(file, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ftruncate(fd, 4096) != 0) return 3;
  uint64_t* done = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (done == MAP_FAILED) return 3;
  for (uint64_t seq = 0;; ++seq) {
    xtr_trace("PMAPP  D:seq=%llu", (unsigned long long)seq);
    __atomic_store_n(done, seq + 1, __ATOMIC_SEQ_CST);
  }
}

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "crash") == 0)
    return crash(argv[2], atoi(argv[3]), argc == 5 ? argv[4] : "");
  if (argc == 3 && strcmp(argv[1], "burst") == 0) return burst(argv[2]);
  return 2;
}
