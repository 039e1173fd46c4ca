/* Heap call loops in C, compiled three times: bare; as a program built with
 * the drop-in header force-included (-DPELKMEMDEBUG), whose free and realloc
 * are, with GCC 12 or later, the renamed C library calls that keep the
 * compiler's use-after-free check; and the same with the inline free and
 * realloc (-DPELKMEMDEBUG_INLINE_RELEASE).  heap_bench.cpp times them. */
#include <stddef.h>
#include <stdlib.h>

#include "heap_loops.h"

#if defined(PELKMEMDEBUG) && defined(PELKMEMDEBUG_INLINE_RELEASE)
#define QTR_LOOP(name) qtr_inline_##name
#elif defined(PELKMEMDEBUG)
#define QTR_LOOP(name) qtr_dropin_##name
#else
#define QTR_LOOP(name) qtr_bare_##name
#endif

void QTR_LOOP(malloc_free)(long calls) {
  size_t n = 64;
  long i;
  for (i = 0; i < calls; i++) {
    void* p = malloc(n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
    free(p);
    n ^= 32; /* 64, 96, 64, ... */
  }
}

void* QTR_LOOP(realloc)(void* block, long calls) {
  size_t n = 64;
  long i;
  for (i = 0; i < calls; i++) {
    n ^= 192; /* 128, 64, 128, ...: the block moves between two size classes */
    block = realloc(block, n);
    __asm__ __volatile__("" : : "r"(block) : "memory");
  }
  return block;
}
