/* Traces a message, dumps bytes and fetches the main buffer through an
 * installed libquavtrac; exits 0 only when both are found among the lines. */
#include <quavtrac.h>
#include <stdio.h>
#include <string.h>

static char lines[XTR_BUFFER_SIZE];

int main(void) {
  static const char hello[] = "Hello";
  uint32_t count = 0, status = 0, i;
  int saw_message = 0, saw_dump = 0;
  const char* p = lines;

  xtr_trace("CONS_C T: consumer in C, value %d", 1234);
  xtr_dump_bytes("CONS_C T:", hello, 5);
  if (xtr_get_hdr() == NULL) {
    fprintf(stderr, "consumer_c: the trace region was not attached\n");
    return 1;
  }
  if (xtr_fetch(lines, 1, sizeof lines, &count, &status) != 0) {
    fprintf(stderr, "consumer_c: xtr_fetch failed\n");
    return 1;
  }
  for (i = 0; i < count; i++, p += strlen(p) + 1) {
    if (strstr(p, "CONS_C T: consumer in C, value 1234") != NULL) saw_message = 1;
    if (strstr(p, "CONS_C T: 48656C6C 6F") != NULL) saw_dump = 1;
  }
  printf("consumer_c: %u lines, message %s, dump %s\n", (unsigned)count,
         saw_message ? "found" : "MISSING", saw_dump ? "found" : "MISSING");
  return saw_message && saw_dump ? 0 : 1;
}
