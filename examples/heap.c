/*
 * heap - tracing a program's heap calls with the drop-in header.
 *
 * Compiled with -DPELKMEMDEBUG, pelkmemdebug.h turns this file's calls of
 * malloc, calloc, realloc, strdup and free into calls of the tracing
 * wrappers, which record "HEAPI__F:" messages naming the file and line of each
 * call.  The program allocates and frees a few blocks, then fetches its
 * private buffer and prints the heap messages found there.
 *
 * Heap tracing itself is a switch in the shared trace region: a process that
 * arms (its first trace call or fetch) with the environment variable
 * QUILM_TRACE_MEMCALLS present turns it on, for every process attached to the
 * region, until `quavtrac memcalls off` turns it off again.  This program sets
 * the variable itself at the start of main, before its first trace call; the
 * same is done from outside with `QUILM_TRACE_MEMCALLS=1 ./heap` or
 * `quavtrac memcalls on`.
 *
 * Run it in a private IPC namespace (unshare --ipc) unless you mean to turn
 * heap tracing on in the host's trace segment.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "pelkmemdebug.h" /* last: it redefines malloc, calloc, realloc, strdup, free */
#include "quavtrac.h"

static char lines[XTR_PRIVATE_BUFFER_SIZE];

static int allocate_and_free(void) {
  int* numbers = malloc(16 * sizeof *numbers);
  int* grown;
  double* zeros = calloc(4, sizeof *zeros);
  char* name = strdup("libquavtrac");

  if (numbers == NULL || zeros == NULL || name == NULL) {
    free(numbers);
    free(zeros);
    free(name);
    return -1;
  }
  grown = realloc(numbers, 64 * sizeof *numbers);
  if (grown == NULL) {
    free(numbers);
    free(zeros);
    free(name);
    return -1;
  }
  xtr_trace("HEAPDEMT: %s, %d numbers, zeros[3] = %d", name, 64, (int)zeros[3]);
  free(grown);
  free(zeros);
  free(name);
  return 0;
}

int main(void) {
  uint32_t status = 0;
  const char* p;
  int heap_lines = 0;
  const xtr_hdr* hdr;

  /* Present at the first arming, the variable switches heap tracing on. */
  if (setenv("QUILM_TRACE_MEMCALLS", "1", 1) != 0) {
    perror("heap: setenv");
    return 1;
  }
  /* The first trace call arms the process; heap calls are traced from here. */
  xtr_trace("HEAPDEMT: heap %d starting", xtr_getpid());
  hdr = xtr_get_hdr();
  if (hdr == NULL) {
    fprintf(stderr, "heap: the trace region could not be attached\n");
    return 1;
  }
  printf("heap tracing is %s\n", hdr->traceMemCalls != 0 ? "on" : "off");

  if (allocate_and_free() != 0) {
    fprintf(stderr, "heap: out of memory\n");
    return 1;
  }

  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) {
    fprintf(stderr, "heap: xtr_fetch_pid failed\n");
    return 1;
  }
  printf("heap messages of the private buffer:\n");
  for (p = lines; p < lines + sizeof lines && *p != '\0'; p += strlen(p) + 1) {
    if (strstr(p, "HEAPI__") != NULL) {
      printf("  %s\n", p);
      heap_lines++;
    }
  }
  printf("%d heap messages\n", heap_lines);
  return heap_lines > 0 ? 0 : 1;
}
