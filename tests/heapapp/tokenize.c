/* Splitting the text into words: each word is returned in lower case in a
 * block sized for it. */
#define _GNU_SOURCE
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "heapcheck.h"
#include "wordfreq.h"

char* next_word(const char** cursor) {
  const char* p = *cursor;
  const char* start;
  char* word;
  size_t n, i;

  while (*p != '\0' && !isalpha((unsigned char)*p)) p++;
  if (*p == '\0') {
    *cursor = p;
    return NULL;
  }
  start = p;
  while (isalpha((unsigned char)*p)) p++;
  n = (size_t)(p - start);
  *cursor = p;

  word = HEAP_COUNTED_HOOK(HEAP_MALLOC, hooks.alloc(n + 1));
  if (word == NULL) return NULL;
  for (i = 0; i < n; i++) word[i] = (char)tolower((unsigned char)start[i]);
  word[n] = '\0';
  return word;
}
