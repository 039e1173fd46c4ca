/* Releases written as programs write them, built with the drop-in header:
 *
 *   release_probe --traced     heap tracing on: every drop-in free and
 *                              realloc found in the trace with its own line
 *   release_probe --untraced   heap tracing off: no heap message at all
 *
 * Frees in a loop at one line; reallocs of a null pointer, written out, known
 * to the compiler only after inlining, and in a growing loop; free(NULL);
 * free and realloc taken as pointers in this file, which stay the C
 * library's own, untraced, whatever drop-in call came before; threads that
 * free and reallocate at once, each call recorded with its own line; and a
 * child made by fork that does the same in its own private buffer.
 * Prints "release probe ok" when all of it holds. */
#define _XOPEN_SOURCE 700
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quavtrac.h"

#include "heapcheck.h"

#define BLOCKS 8
#define THREADS 4
#define ROUNDS 20

static void (*const releaseByPointer)(void*) = free;
static void* (*const resizeByPointer)(void*, size_t) = realloc;

/* The null pointer becomes known to the compiler only once this is inlined. */
static void* resize(void* block, size_t size) {
  return HEAP_COUNTED(HEAP_REALLOC, realloc(block, size));
}

static int single_thread(void) {
  void* blocks[BLOCKS];
  char* grown = NULL;
  char* from_nothing;
  char* raw;
  int i;

  for (i = 0; i < BLOCKS; i++) blocks[i] = HEAP_COUNTED(HEAP_MALLOC, malloc(16));
  for (i = 0; i < BLOCKS; i++) HEAP_FREE_COUNTED(blocks[i]);

  from_nothing = HEAP_COUNTED(HEAP_REALLOC, realloc(NULL, 24));
  HEAP_FREE_COUNTED(from_nothing);
  from_nothing = resize(NULL, 40);
  HEAP_FREE_COUNTED(from_nothing);

  for (i = 1; i <= 4; i++) {
    char* longer = HEAP_COUNTED(HEAP_REALLOC, realloc(grown, (size_t)i * 100));
    if (longer == NULL) {
      HEAP_FREE_COUNTED(grown);
      return 1;
    }
    grown = longer;
    grown[0] = 'g';
  }
  HEAP_FREE_COUNTED(grown);

  free(NULL);
  /* After a drop-in call that did not release, and after one that did, a
   * release through a pointer is the C library's, untraced. */
  raw = resizeByPointer(NULL, 8);
  releaseByPointer(raw);
  raw = HEAP_COUNTED(HEAP_MALLOC, malloc(8));
  HEAP_FREE_COUNTED(raw);
  raw = resizeByPointer(NULL, 8);
  raw = resizeByPointer(raw, 16);
  releaseByPointer(raw);
  return 0;
}

/* The lines of a worker's realloc and free, as the worker notes them. */
struct worker_lines {
  int realloc_line;
  int free_line;
};

static void* worker(void* arg) {
  struct worker_lines* at = arg;
  int i;
  for (i = 0; i < ROUNDS; i++) {
    char* block = malloc(32);
    char* longer;
    if (block == NULL) return NULL;
    longer = (at->realloc_line = __LINE__, realloc(block, 64));
    if (longer == NULL) longer = block;
    (at->free_line = __LINE__, free(longer));
  }
  return NULL;
}

/* How many texts of this process's private buffer begin with `start` and end
 * in `line number:<line>)`. */
static int count(const char* start, int line) {
  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  char end[40];
  uint32_t status = 0;
  size_t at = 0;
  int n = 0;
  snprintf(end, sizeof end, "line number:%d)", line);
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return -1;
  while (at < sizeof lines && lines[at] != '\0') {
    const char* text = lines + at;
    size_t len = strlen(text);
    if (strstr(text, start) != NULL && len >= strlen(end) &&
        strcmp(text + len - strlen(end), end) == 0)
      n++;
    at += len + 1;
  }
  return n;
}

static int threads(int traced) {
  pthread_t t[THREADS];
  struct worker_lines at[THREADS];
  int i, frees, reallocs, want = traced ? THREADS * ROUNDS : 0;
  memset(at, 0, sizeof at);
  for (i = 0; i < THREADS; i++)
    if (pthread_create(&t[i], NULL, worker, &at[i]) != 0) return 1;
  for (i = 0; i < THREADS; i++) pthread_join(t[i], NULL);
  frees = count("HEAPI__F: -> free(ptr:", at[0].free_line);
  reallocs = count("HEAPI__F: -> realloc(", at[0].realloc_line);
  if (frees != want || reallocs != want) {
    printf("threads: %d frees and %d reallocs traced at their lines, %d expected\n", frees,
           reallocs, want);
    return 1;
  }
  return 0;
}

/* A child made by fork records its releases in its own private buffer, at
 * their own lines. */
static int child(int traced) {
  int realloc_line = 0, free_line = 0, status = 0, want = traced ? 1 : 0;
  pid_t pid;
  fflush(stdout);
  pid = fork();
  if (pid == 0) {
    char* block = malloc(48);
    char* grown = (realloc_line = __LINE__, realloc(block, 480));
    if (grown == NULL) _exit(2);
    (free_line = __LINE__, free(grown));
    _exit(count("HEAPI__F: -> realloc(", realloc_line) == want &&
                  count("HEAPI__F: -> free(ptr:", free_line) == want
              ? 0
              : 3);
  }
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    printf("child: status %d\n", status);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  int traced = argc > 1 && strcmp(argv[1], "--traced") == 0;
  int failed;
  setvbuf(stdout, NULL, _IONBF, 0);
  heapcheck_begin(traced, NULL);
  failed = single_thread();
  failed |= heapcheck_finish();
  failed |= threads(traced);
  failed |= child(traced);
  if (failed) return 1;
  printf("release probe ok\n");
  return 0;
}
