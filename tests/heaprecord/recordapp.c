/* recordapp: the word counter of tests/heapapp (its corpus, tokenizer, table,
 * hooks and planted leaks), run the ways a real program runs, for the heap
 * record: in threads, in fork children, across exec, and until killed.
 *
 *   recordapp run          counts in the main thread and in 4 threads, hands
 *                          blocks from the threads to the main thread, makes
 *                          the planted leaks, aligned allocations, and 3 fork
 *                          children that count, free an inherited block and
 *                          leak one block each; prints "recordapp ok"
 *   recordapp exec         leaks a block, then execs "recordapp small"
 *   recordapp small        counts once and leaks a block
 *   recordapp abort        leaks a block and aborts
 *   recordapp spin N       allocates and frees without end; after N calls
 *                          prints "ready N" and goes on until killed
 *
 * Lines that leak on purpose are marked with a LEAK comment that the test
 * finds. */
#define _GNU_SOURCE
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "heapcheck.h"
#include "wordfreq.h"

#define THREADS 4
#define CHILDREN 3

/* leak.c notes its calls for the trace check of heapapp; not needed here. */
void heapcheck_note(enum heap_kind kind, const char* file, int line) {
  (void)kind;
  (void)file;
  (void)line;
}

void* volatile kept[16];

static int count_text(void) {
  size_t length = 0;
  const char* cursor;
  char *text = corpus_generate(&length), *word;
  struct table* t = table_create();
  const struct word_count** sorted;
  int ok;
  if (text == NULL || t == NULL) return 0;
  cursor = text;
  while ((word = next_word(&cursor)) != NULL) {
    if (table_add(t, word) != 0) return 0;
    hooks.release(word);
  }
  sorted = table_sorted(t);
  ok = sorted != NULL && table_size(t) == CORPUS_WORDS && sorted[0]->count == CORPUS_WORDS;
  free((void*)sorted);
  table_destroy(t);
  free(text);
  return ok;
}

static void* handed[THREADS];

static void* worker(void* arg) {
  const long i = (long)arg;
  if (!count_text()) return arg;
  handed[i] = malloc(48);            /* freed by the main thread */
  if (i == 0) kept[0] = malloc(200); /* LEAK:thread */
  return NULL;
}

static int run(void) {
  pthread_t threads[THREADS];
  void *aligned[3], *shared;
  pid_t children[CHILDREN];
  long i;
  int ok = count_text(), status;

  for (i = 0; i < THREADS; i++)
    if (pthread_create(&threads[i], NULL, worker, (void*)i) != 0) return 1;
  for (i = 0; i < THREADS; i++) {
    void* result;
    pthread_join(threads[i], &result);
    ok = ok && result == NULL;
    free(handed[i]);
  }
  ok = ok && leak_on_purpose() == 0;
  ok = ok && posix_memalign(&aligned[0], 64, 100) == 0;
  aligned[1] = aligned_alloc(256, 512);
  aligned[2] = memalign(128, 80);
  for (i = 0; i < 3; i++) free(aligned[i]);

  shared = strdup("freed in the parent and in each child");
  for (i = 0; i < CHILDREN; i++) {
    fflush(stdout);
    children[i] = fork();
    if (children[i] == 0) {
      int child_ok = count_text();
      kept[1] = malloc(77); /* LEAK:child */
      free(shared);
      if (i == 0) _exit(child_ok ? 0 : 1);
      exit(child_ok ? 0 : 1);
    }
  }
  free(shared);
  for (i = 0; i < CHILDREN; i++)
    ok = ok && waitpid(children[i], &status, 0) == children[i] && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
  printf("recordapp %s\n", ok ? "ok" : "failed");
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "run") == 0) return run();
  if (argc >= 2 && strcmp(argv[1], "small") == 0) {
    kept[2] = malloc(44); /* LEAK:small */
    return count_text() ? 0 : 1;
  }
  if (argc >= 2 && strcmp(argv[1], "exec") == 0) {
    kept[3] = malloc(33); /* LEAK:exec */
    fflush(stdout);
    execl("/proc/self/exe", argv[0], "small", (char*)NULL);
    return 1;
  }
  if (argc >= 2 && strcmp(argv[1], "abort") == 0) {
    kept[3] = malloc(55); /* LEAK:abort */
    abort();
  }
  if (argc >= 3 && strcmp(argv[1], "spin") == 0) {
    const unsigned long ready = strtoul(argv[2], NULL, 10);
    unsigned long calls = 0;
    for (;;) {
      void* p = malloc(calls % 500 + 1);
      if (p == NULL) return 1;
      if (calls % 1000 == 0)
        kept[4 + calls / 1000 % 8] = p; /* the last few stay live */
      else
        free(p);
      calls += calls % 1000 == 0 ? 1 : 2;
      if (calls >= ready && calls < ready + 2) {
        printf("ready %lu\n", calls);
        fflush(stdout);
      }
    }
  }
  fprintf(stderr, "usage: %s run|exec|small|abort|spin N\n", argv[0]);
  return 2;
}
