/* An allocation-heavy workload for the heap record benchmark: a pool of
 * slots whose blocks are allocated, grown and shrunk by realloc, duplicated
 * and freed in a pseudo-random order, as a program's strings, buffers and
 * nodes are.  Each call touches its block, so the allocator's work is not
 * all there is.
 *
 *   heap_workload single CALLS      one thread
 *   heap_workload threads CALLS     four threads, CALLS in all, each with a
 *                                   pool of its own and a share of frees of
 *                                   the blocks another thread allocated
 *
 * Prints "calls N" (the heap calls it made) and exits with 0. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SLOTS 4096
#define THREADS 4

struct pool {
  char* slot[SLOTS];
  size_t size[SLOTS];
  uint64_t seed;
  long calls;
  long target;
};

/* Blocks handed from one thread to the next, which frees them. */
static char* volatile handoff[THREADS][64];

static uint64_t next_random(uint64_t* s) {
  *s = *s * 6364136223846793005ULL + 1442695040888963407ULL;
  return *s >> 33;
}

static void run_pool(struct pool* p, int self) {
  while (p->calls < p->target) {
    const uint64_t r = next_random(&p->seed);
    const size_t i = (size_t)(r % SLOTS);
    const unsigned op = (unsigned)((r >> 12) % 16);
    char* b = p->slot[i];
    if (b == NULL) {
      const size_t n = 16 + (size_t)((r >> 16) % 240);
      b = op < 2 ? calloc(1, n) : malloc(n);
      if (b == NULL) abort();
      b[0] = (char)i;
      p->slot[i] = b;
      p->size[i] = n;
    } else if (op < 9) {
      /* Grown as a string builder grows, or cut back. */
      size_t n = op < 7 ? p->size[i] + p->size[i] / 2 + 8 : p->size[i] / 2 + 1;
      if (n > 8192) n = 64;
      b = realloc(b, n);
      if (b == NULL) abort();
      b[n - 1] = 1;
      p->slot[i] = b;
      p->size[i] = n;
    } else if (op < 10) {
      char* copy;
      b[p->size[i] - 1] = '\0';
      copy = strdup(b);
      if (copy == NULL) abort();
      free(copy);
      p->calls++;
    } else if (self >= 0 && op == 10) {
      /* Passed on, freed by the next thread. */
      char* volatile* box = &handoff[(self + 1) % THREADS][i % 64];
      char* old = __atomic_exchange_n(box, b, __ATOMIC_ACQ_REL);
      free(old);
      p->slot[i] = NULL;
    } else {
      free(b);
      p->slot[i] = NULL;
    }
    p->calls++;
  }
  for (size_t i = 0; i < SLOTS; i++) {
    free(p->slot[i]);
    p->slot[i] = NULL;
    p->calls++;
  }
}

static void* worker(void* arg) {
  struct pool* p = arg;
  run_pool(p, (int)p->seed);
  return NULL;
}

int main(int argc, char** argv) {
  static struct pool pools[THREADS];
  long calls = 0, target;
  int i, threads;
  if (argc != 3 || (strcmp(argv[1], "single") != 0 && strcmp(argv[1], "threads") != 0)) {
    fprintf(stderr, "usage: %s single|threads CALLS\n", argv[0]);
    return 2;
  }
  target = atol(argv[2]);
  threads = strcmp(argv[1], "threads") == 0 ? THREADS : 1;
  for (i = 0; i < threads; i++) {
    pools[i].seed = (uint64_t)i;
    pools[i].target = target / threads;
  }
  if (threads == 1) {
    run_pool(&pools[0], -1);
  } else {
    pthread_t t[THREADS];
    for (i = 0; i < threads; i++)
      if (pthread_create(&t[i], NULL, worker, &pools[i]) != 0) return 1;
    for (i = 0; i < threads; i++) pthread_join(t[i], NULL);
    for (i = 0; i < THREADS; i++) {
      int j;
      for (j = 0; j < 64; j++) {
        if (handoff[i][j] != NULL) calls++;
        free(handoff[i][j]);
      }
    }
  }
  for (i = 0; i < threads; i++) calls += pools[i].calls;
  printf("calls %ld\n", calls);
  return 0;
}
