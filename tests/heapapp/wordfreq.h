/* wordfreq: counts the words of a generated text.  Built twice: with the
 * drop-in header force-included and -DPELKMEMDEBUG (heapapp), so that its heap
 * calls go through the tracing wrappers of libquavtrac, and unmodified
 * (heapapp_plain), to run under the preloaded interposer.  heapcheck.h notes
 * each call site so that the program can find its own calls in its trace
 * afterwards. */
#ifndef WORDFREQ_H
#define WORDFREQ_H

#include <stddef.h>

/* ---- hooks.c ---- */

/* Heap functions reached through pointers, as libraries with allocator hooks
 * do: the drop-in header's traced functions in the drop-in build, the C
 * library's own in the plain one. */
struct heap_hooks {
  void* (*alloc)(size_t);
  void* (*resize)(void*, size_t);
  void (*release)(void*);
};
extern struct heap_hooks hooks;
/* The file the traced hooks name: the translation unit that took them. */
extern const char* const hooks_file;

/* ---- leak.c ---- */

/* Leaves blocks behind on purpose: 3 x 100 bytes from one call site, a copy
 * of "left behind" (12 bytes) from another, and a 64-byte block whose realloc
 * fails from a third.  Returns 0 when each call behaved as expected. */
int leak_on_purpose(void);

/* ---- corpus.c ---- */

/* Number of distinct words in the generated text; word i occurs
 * CORPUS_WORDS - i times. */
#define CORPUS_WORDS 60

/* The spelling of word i (0 <= i < CORPUS_WORDS), in lower case. */
void corpus_word(int i, char out[8]);

/* Generates the text: every occurrence of every word in a shuffled order,
 * some capitalised, between assorted punctuation.  The caller frees it. */
char* corpus_generate(size_t* length);

/* ---- tokenize.c ---- */

/* The next word at *cursor in lower case, in a block of its own that the
 * caller frees, or NULL at the end of the text.  Words are runs of letters. */
char* next_word(const char** cursor);

/* ---- table.c ---- */

struct word_count {
  char* word;
  unsigned count;
};

struct table;

struct table* table_create(void);
/* Counts one occurrence of word; the table keeps its own copy. */
int table_add(struct table* t, const char* word);
size_t table_size(const struct table* t);
/* The entries, most frequent first, equal counts alphabetically; the caller
 * frees the array (not the entries). */
const struct word_count** table_sorted(const struct table* t);
void table_destroy(struct table* t);

#endif
