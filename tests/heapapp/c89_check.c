/* The drop-in header in a strict C89 translation unit that includes nothing
 * else first: every call rewritten, a traced function taken as a pointer, a
 * release inside a release's argument. */
#include "pelkmemdebug.h"

#include <stdlib.h>
#include <string.h>

char* c89_copy(const char* text);

char* c89_copy(const char* text) {
  void* (*alloc)(size_t) = pelkmemdebug_fn_malloc;
  void (*release)(void*) = pelkmemdebug_fn_free;
  char* copy = strdup(text);
  char* spare = strdup(text);
  void* block = malloc(16);
  void* zeros = calloc(2, 8);
  block = realloc(block, 32);
  release(alloc(4));
  free(zeros);
  free(block);
  /* A release inside a release's argument. */
  free(realloc(spare, 0));
  return copy;
}
