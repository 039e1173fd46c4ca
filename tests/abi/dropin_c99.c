/* The drop-in header in a program compiled as strict C99, where the C
 * library hides strdup: every redirected call still compiles, warnings are
 * errors. */
#include <stddef.h>

#define PELKMEMDEBUG 1
#include "pelkmemdebug.h"

char* abi_dropin_copy(const char* text);

char* abi_dropin_copy(const char* text) {
  char* copy = strdup(text);
  void* block = malloc(16);
  void* zeros = calloc(2, 8);
  block = realloc(block, 32);
  free(zeros);
  free(block);
  return copy;
}
