/* The planted leaks, each from a call site of its own (see wordfreq.h). */
#define _XOPEN_SOURCE 700
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "heapcheck.h"
#include "wordfreq.h"

/* The impossible request of the failing realloc: its low 32 bits, which the
 * messages show, are 64. */
#define IMPOSSIBLE (((size_t)1 << (sizeof(size_t) * 8 - 2)) + 64)

/* Kept where the compiler cannot see that nothing reads them again. */
void* volatile leaked[5];

/* The allocators of the sanitizer builds would abort on the impossible
 * request and report the planted leaks at exit. */
const char* __asan_default_options(void);
const char* __asan_default_options(void) { return "allocator_may_return_null=1:detect_leaks=0"; }
const char* __tsan_default_options(void);
const char* __tsan_default_options(void) { return "allocator_may_return_null=1"; }

int leak_on_purpose(void) {
  int i;
  void *kept, *grown;
  for (i = 0; i < 3; i++) leaked[i] = HEAP_COUNTED(HEAP_MALLOC, malloc(100));
  leaked[3] = HEAP_COUNTED(HEAP_STRDUP, strdup("left behind"));
  kept = HEAP_COUNTED(HEAP_MALLOC, malloc(64));
  if (kept == NULL) return -1;
  leaked[4] = kept; /* a failed realloc leaves the old block as it was */
  errno = 0;
  grown = HEAP_COUNTED(HEAP_REALLOC, realloc(kept, IMPOSSIBLE));
  return grown == NULL && errno == ENOMEM && leaked[3] != NULL ? 0 : -1;
}
