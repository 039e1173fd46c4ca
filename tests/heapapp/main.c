/* wordfreq: prints how often each word of a generated text occurs, most
 * frequent first, then checks that its own heap calls were traced.
 *
 *   heapapp --traced     heap tracing must be on (QUILM_TRACE_MEMCALLS in
 *                        the environment), every call found in the trace
 *   heapapp --untraced   heap tracing must be off, no heap message at all
 *
 * The program makes no trace call before its first heap call: heap tracing
 * asked for in the environment must arm it by itself.  With HEAPAPP_TRACE set
 * to a file name, the trace of its calls is also written there as fetched
 * lines, as the drain writes them.  It leaves the blocks of leak_on_purpose
 * behind.  Exits with 0 when the count and the trace check both succeed. */
#define _XOPEN_SOURCE 700
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "quavtrac.h"

#include "heapcheck.h"
#include "wordfreq.h"

static int count_words(const char* text, struct table* t, size_t* total) {
  const char* cursor = text;
  char* word;
  while ((word = next_word(&cursor)) != NULL) {
    int rc = table_add(t, word);
    HEAP_FREE_COUNTED_HOOK(word);
    if (rc != 0) return -1;
    ++*total;
  }
  return *cursor == '\0' ? 0 : -1;
}

/* What _XOPEN_SOURCE makes visible in a strict C build, the header
 * notwithstanding: sigaction and fseeko. */
static int features_visible(void) {
  struct sigaction action;
  int (*seek)(FILE*, off_t, int) = fseeko;
  memset(&action, 0, sizeof action);
  return sigaction(SIGPIPE, NULL, &action) == 0 && seek != NULL;
}

int main(int argc, char** argv) {
  int traced;
  size_t length = 0, total = 0, i;
  char *text, *name;
  struct table* t;
  const struct word_count** sorted;

  if (argc != 2 || (strcmp(argv[1], "--traced") != 0 && strcmp(argv[1], "--untraced") != 0)) {
    fprintf(stderr, "usage: %s --traced|--untraced\n", argv[0]);
    return 2;
  }
  traced = strcmp(argv[1], "--traced") == 0;
  heapcheck_begin(traced, getenv("HEAPAPP_TRACE"));

  /* The first heap call, before any trace call: it arms the process when
   * the environment asks for heap tracing. */
  name = HEAP_COUNTED(HEAP_STRDUP, strdup("wordfreq"));
  if (name == NULL || (xtr_get_hdr() != NULL) != traced ||
      (traced && xtr_get_hdr()->traceMemCalls == 0)) {
    printf("heap tracing is not %s after the first heap call\n", traced ? "on" : "off");
    return 1;
  }
  if (!features_visible()) {
    printf("sigaction or fseeko missing\n");
    return 1;
  }

  text = corpus_generate(&length);
  t = table_create();
  if (text == NULL || t == NULL || count_words(text, t, &total) != 0) {
    printf("out of memory\n");
    return 1;
  }
  sorted = table_sorted(t);
  if (sorted == NULL || leak_on_purpose() != 0) {
    printf("out of memory\n");
    return 1;
  }
  printf("words %lu\n", (unsigned long)total);
  printf("distinct %lu\n", (unsigned long)table_size(t));
  for (i = 0; i < table_size(t); i++) printf("%s %u\n", sorted[i]->word, sorted[i]->count);

  HEAP_FREE_COUNTED_HOOK((void*)sorted);
  table_destroy(t);
  HEAP_FREE_COUNTED(text);
  HEAP_FREE_COUNTED(name);
  return heapcheck_finish();
}
