/* The C heap loops of heap_loops.c: bare, drop-in, drop-in with inline releases. */
#pragma once

#if defined(__cplusplus)
extern "C" {
#endif
void qtr_bare_malloc_free(long calls);
void qtr_dropin_malloc_free(long calls);
void* qtr_bare_realloc(void* block, long calls);
void* qtr_dropin_realloc(void* block, long calls);
void qtr_inline_malloc_free(long calls);
void* qtr_inline_realloc(void* block, long calls);
#if defined(__cplusplus)
}
#endif
