/* The input text: a fixed vocabulary, each word repeated a known number of
 * times, shuffled by a small linear congruential generator so that every run
 * produces the same text. */
#define _XOPEN_SOURCE 700
#include <stdlib.h>
#include <string.h>

#include "heapcheck.h"
#include "wordfreq.h"

/* Fills an array with word numbers, lower ones more often, shuffles it, then appends each word and
   a separator to a growing buffer. One generator state drives the shuffle, the capitals and the
   separators in turn, so an added or moved draw changes the text that follows. The caller owns the
   returned buffer. */
static const char* const syllables[8] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vu"};
static const char* const separators[6] = {" ", ", ", ".\n", " - ", "; ", "!\n\n"};

void corpus_word(int i, char out[8]) {
  /* Two base-8 digits, low one first: 10 gives "mi" then "lo". Words repeat from 64 on. */
  strcpy(out, syllables[i % 8]);
  strcat(out, syllables[(i / 8) % 8]);
}

struct text {
  char* data;
  size_t length;
  size_t capacity;
};

static int text_append(struct text* t, const char* s) {
  size_t n = strlen(s);
  if (t->length + n + 1 > t->capacity) {
    size_t capacity = t->capacity * 2;
    char* grown;
    while (capacity < t->length + n + 1) capacity *= 2;
    grown = HEAP_COUNTED_HOOK(HEAP_REALLOC, hooks.resize(t->data, capacity));
    /* t->data keeps its old value, so corpus_generate can still release it at fail. */
    if (grown == NULL) return -1;
    t->data = grown;
    t->capacity = capacity;
  }
  /* Copies the NUL too, but length leaves it out, so the next append overwrites it. */
  memcpy(t->data + t->length, s, n + 1);
  t->length += n;
  return 0;
}

static unsigned next_random(unsigned* state) {
  *state = *state * 1103515245u + 12345u;
  /* Drops the low bits, which have short periods in a power-of-two generator. */
  return (*state >> 8) & 0xFFFFFFu;
}

char* corpus_generate(size_t* length) {
  /* Word i occurs CORPUS_WORDS - i times; 4 words would give 4+3+2+1 = 10. */
  size_t total = (size_t)CORPUS_WORDS * (CORPUS_WORDS + 1) / 2;
  int* order = HEAP_COUNTED(HEAP_MALLOC, malloc(total * sizeof *order));
  struct text t;
  unsigned state = 20240611u;
  size_t k = 0, j;
  int i;

  t.capacity = 64;
  t.length = 0;
  t.data = HEAP_COUNTED(HEAP_CALLOC, calloc(t.capacity, 1));
  if (order == NULL || t.data == NULL) goto fail;

  for (i = 0; i < CORPUS_WORDS; i++)
    for (j = 0; j < (size_t)(CORPUS_WORDS - i); j++) order[k++] = i;
  for (j = total - 1; j > 0; j--) { /* Fisher-Yates */
    size_t other = next_random(&state) % (j + 1);
    int swap = order[j];
    order[j] = order[other];
    order[other] = swap;
  }

  for (j = 0; j < total; j++) {
    char word[8];
    corpus_word(order[j], word);
    if (next_random(&state) % 5 == 0) word[0] = (char)(word[0] - 'a' + 'A');
    if (text_append(&t, word) != 0 || text_append(&t, separators[next_random(&state) % 6]) != 0)
      goto fail;
  }
  HEAP_FREE_COUNTED(order);
  *length = t.length;
  return t.data;

fail:
  HEAP_FREE_COUNTED(order);
  HEAP_FREE_COUNTED(t.data);
  return NULL;
}
