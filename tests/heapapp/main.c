/* wordfreq: prints how often each word of a generated text occurs, most
 * frequent first, then checks that its own heap calls were traced.
 *
 *   heapapp --traced     heap tracing must be on (QUILM_TRACE_MEMCALLS set
 *                        at the first arming), every call found in the trace
 *   heapapp --untraced   heap tracing must be off, no heap message at all
 *
 * Exits with 0 when the count and the trace check both succeed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelkmemdebug.h"
#include "quavtrac.h"

#include "heapcheck.h"
#include "wordfreq.h"

static int count_words(const char *text, struct table *t, size_t *total) {
    const char *cursor = text;
    char *word;
    while ((word = next_word(&cursor)) != NULL) {
        int rc = table_add(t, word);
        HEAP_FREE_COUNTED(word);
        if (rc != 0) return -1;
        ++*total;
    }
    return *cursor == '\0' ? 0 : -1;
}

int main(int argc, char **argv) {
    int traced;
    size_t length = 0, total = 0, i;
    char *text;
    struct table *t;
    const struct word_count **sorted;
    void (*release)(void *) = free;

    if (argc != 2 || (strcmp(argv[1], "--traced") != 0 && strcmp(argv[1], "--untraced") != 0)) {
        fprintf(stderr, "usage: %s --traced|--untraced\n", argv[0]);
        return 2;
    }
    traced = strcmp(argv[1], "--traced") == 0;

    /* Heap calls are traced only once the process has attached the region:
     * the first trace call does it. */
    xtr_trace("HEAPAPPT: word count starts");
    if (xtr_get_hdr() == NULL || (xtr_get_hdr()->traceMemCalls != 0) != traced) {
        printf("heap tracing is not %s\n", traced ? "on" : "off");
        return 1;
    }
    heapcheck_begin(traced);

    text = corpus_generate(&length);
    t = table_create();
    if (text == NULL || t == NULL || count_words(text, t, &total) != 0) {
        printf("out of memory\n");
        return 1;
    }
    sorted = table_sorted(t);
    if (sorted == NULL) {
        printf("out of memory\n");
        return 1;
    }
    printf("words %lu\n", (unsigned long)total);
    printf("distinct %lu\n", (unsigned long)table_size(t));
    for (i = 0; i < table_size(t); i++) printf("%s %u\n", sorted[i]->word, sorted[i]->count);

    /* Through a function pointer, free is the C library's own: not traced,
     * so not noted either. */
    release((void *)sorted);
    table_destroy(t);
    HEAP_FREE_COUNTED(text);
    return heapcheck_finish();
}
