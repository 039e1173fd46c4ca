/* The word table: an open-addressing hash table of indexes into an array of
 * entries.  The slot array is replaced by a larger calloc'd one as the table
 * fills; the entry array grows in place with realloc; every key is a strdup'd
 * copy. */
#define _XOPEN_SOURCE 700
#include <stdlib.h>
#include <string.h>

#include "heapcheck.h"
#include "wordfreq.h"

/* Counts words in an entry array kept in insertion order, found through a slot array probed one
   step at a time. Slots hold positions rather than pointers, so entries can move in realloc
   without any slot being rewritten. slotCount stays a power of two because probing wraps with a
   mask, and a probe for a new word ends only at an empty slot. table_add therefore doubles the
   slots once they are half used. */
struct table {
  size_t* slots; /* index + 1 into entries; 0 is an empty slot */
  size_t slotCount;
  struct word_count* entries;
  size_t count;
  size_t capacity;
};

static size_t hash(const char* s) {
  size_t h = 14695981039346656037u;
  for (; *s != '\0'; s++) h = (h ^ (unsigned char)*s) * 1099511628211u;
  return h;
}

struct table* table_create(void) {
  struct table* t = HEAP_COUNTED(HEAP_CALLOC, calloc(1, sizeof *t));
  if (t == NULL) return NULL;
  t->slotCount = 8;
  t->slots = HEAP_COUNTED(HEAP_CALLOC, calloc(t->slotCount, sizeof *t->slots));
  t->capacity = 4;
  t->entries = HEAP_COUNTED(HEAP_MALLOC, malloc(t->capacity * sizeof *t->entries));
  /* calloc left count at 0, so table_destroy can take a half-built table: its loop does not touch
     a null entries. */
  if (t->slots == NULL || t->entries == NULL) {
    table_destroy(t);
    return NULL;
  }
  return t;
}

static size_t* find_slot(size_t* slots, size_t slotCount, const struct word_count* entries,
                         const char* word) {
  size_t at = hash(word) & (slotCount - 1);
  while (slots[at] != 0 && strcmp(entries[slots[at] - 1].word, word) != 0)
    at = (at + 1) & (slotCount - 1);
  return &slots[at];
}

static int grow_slots(struct table* t) {
  size_t slotCount = t->slotCount * 2;
  size_t* slots = HEAP_COUNTED(HEAP_CALLOC, calloc(slotCount, sizeof *slots));
  size_t i;
  if (slots == NULL) return -1;
  /* The words are distinct, so each search in the new array ends at an empty slot. The old array
     is freed only after this. */
  for (i = 0; i < t->count; i++)
    *find_slot(slots, slotCount, t->entries, t->entries[i].word) = i + 1;
  HEAP_FREE_COUNTED(t->slots);
  t->slots = slots;
  t->slotCount = slotCount;
  return 0;
}

int table_add(struct table* t, const char* word) {
  size_t* slot = find_slot(t->slots, t->slotCount, t->entries, word);
  struct word_count* e;
  if (*slot != 0) {
    t->entries[*slot - 1].count++;
    return 0;
  }
  if (t->count == t->capacity) {
    struct word_count* grown =
        HEAP_COUNTED(HEAP_REALLOC, realloc(t->entries, 2 * t->capacity * sizeof *grown));
    if (grown == NULL) return -1;
    t->entries = grown;
    t->capacity *= 2;
  }
  e = &t->entries[t->count];
  e->word = HEAP_COUNTED(HEAP_STRDUP, strdup(word));
  if (e->word == NULL) return -1;
  e->count = 1;
  *slot = ++t->count;
  /* With 8 slots the fourth word gives 2 * 4 >= 8, and the array grows to 16. The word is already
     counted by then, even if growing returns -1. */
  if (2 * t->count >= t->slotCount) return grow_slots(t);
  return 0;
}

size_t table_size(const struct table* t) { return t->count; }

static int by_count_then_word(const void* a, const void* b) {
  const struct word_count* x = *(const struct word_count* const*)a;
  /* qsort passes pointers to array elements, which are pointers themselves, hence the extra
     dereference. */
  const struct word_count* y = *(const struct word_count* const*)b;
  if (x->count != y->count) return x->count > y->count ? -1 : 1;
  return strcmp(x->word, y->word);
}

const struct word_count** table_sorted(const struct table* t) {
  /* The extra element keeps the size above zero for an empty table, where malloc(0) could return
     NULL and look like a failure. */
  const struct word_count** sorted =
      HEAP_COUNTED(HEAP_MALLOC, malloc((t->count + 1) * sizeof *sorted));
  size_t i;
  if (sorted == NULL) return NULL;
  for (i = 0; i < t->count; i++) sorted[i] = &t->entries[i];
  qsort(sorted, t->count, sizeof *sorted, by_count_then_word);
  return sorted;
}

void table_destroy(struct table* t) {
  size_t i;
  if (t == NULL) return;
  for (i = 0; i < t->count; i++) HEAP_FREE_COUNTED_HOOK(t->entries[i].word);
  HEAP_FREE_COUNTED(t->entries);
  HEAP_FREE_COUNTED(t->slots);
  HEAP_FREE_COUNTED(t);
}
