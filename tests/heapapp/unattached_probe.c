/* A program built with the drop-in header, started without
 * QUILM_TRACE_MEMCALLS, that makes heap calls and no trace call: it never
 * attaches the trace region, so heap tracing switched on for the host
 * (quavtrac memcalls on) cannot reach it.  It makes a malloc and a free,
 * prints "ready", waits for a line on standard input (sent once the switch
 * is on), makes them again, and then reports whether it had attached the
 * region and how many heap messages its private buffer holds:
 * "attached 0 heap messages 0". */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quavtrac.h"

static char lines[XTR_PRIVATE_BUFFER_SIZE];

static void heap_calls(void) {
  char* block = malloc(32);
  if (block != NULL) strcpy(block, "untraced");
  free(block);
  free(strdup("untraced"));
}

int main(void) {
  char answer[16];
  uint32_t status = 0;
  size_t at;
  int attached, messages = 0;
  setvbuf(stdout, NULL, _IONBF, 0);
  heap_calls();
  printf("ready\n");
  if (fgets(answer, sizeof answer, stdin) == NULL) return 1;
  heap_calls();
  attached = xtr_get_hdr() != NULL;
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return 2;
  for (at = 0; at < sizeof lines && lines[at] != '\0'; at += strlen(lines + at) + 1)
    if (strlen(lines + at) > 36 && strncmp(lines + at + 36, "HEAPI__", 7) == 0) messages++;
  printf("attached %d heap messages %d switch %d\n", attached, messages,
         xtr_get_hdr() != NULL ? xtr_get_hdr()->traceMemCalls : -1);
  return 0;
}
