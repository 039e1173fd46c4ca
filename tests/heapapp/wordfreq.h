/* wordfreq: counts the words of a generated text.  Every file of the program
 * is compiled with -DPELKMEMDEBUG, so its heap calls go through the tracing
 * wrappers of libquavtrac; heapcheck.h notes each call site so that the
 * program can find its own calls in its trace afterwards. */
#ifndef WORDFREQ_H
#define WORDFREQ_H

#include <stddef.h>

/* ---- corpus.c ---- */

/* Number of distinct words in the generated text; word i occurs
 * CORPUS_WORDS - i times. */
#define CORPUS_WORDS 60

/* The spelling of word i (0 <= i < CORPUS_WORDS), in lower case. */
void corpus_word(int i, char out[8]);

/* Generates the text: every occurrence of every word in a shuffled order,
 * some capitalised, between assorted punctuation.  The caller frees it. */
char *corpus_generate(size_t *length);

/* ---- tokenize.c ---- */

/* The next word at *cursor in lower case, in a block of its own that the
 * caller frees, or NULL at the end of the text.  Words are runs of letters. */
char *next_word(const char **cursor);

/* ---- table.c ---- */

struct word_count {
    char *word;
    unsigned count;
};

struct table;

struct table *table_create(void);
/* Counts one occurrence of word; the table keeps its own copy. */
int table_add(struct table *t, const char *word);
size_t table_size(const struct table *t);
/* The entries, most frequent first, equal counts alphabetically; the caller
 * frees the array (not the entries). */
const struct word_count **table_sorted(const struct table *t);
void table_destroy(struct table *t);

#endif
