/* A program built with the drop-in heap tracing of an installed libquavtrac,
 * its flags from pkg-config (pelkmemdebug) or the CMake target
 * quavtrac::pelkmemdebug: the header force-included ahead of the C
 * library's headers, which the program includes after its own feature-test
 * macro.  Run with QUILM_TRACE_MEMCALLS set, it finds its malloc and free in
 * its private buffer, at their lines. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quavtrac.h"

static char lines[XTR_PRIVATE_BUFFER_SIZE];

int main(void) {
  char want[2][200];
  int found[2] = {0, 0}, i;
  uint32_t status = 0;
  size_t at;
  char* block = malloc(40);
  const int mallocLine = __LINE__ - 1;
  if (block == NULL) return 1;
  strcpy(block, "drop-in");
  free(block);
  snprintf(want[0], sizeof want[0], "HEAPI__F: -> malloc(size:40 bytes, file: %s line number:%d)",
           __FILE__, mallocLine);
  snprintf(want[1], sizeof want[1], "HEAPI__F: -> free(ptr:");
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) return 2;
  for (at = 0; at < sizeof lines && lines[at] != '\0'; at += strlen(lines + at) + 1)
    for (i = 0; i < 2; i++)
      if (strlen(lines + at) > 36 && strncmp(lines + at + 36, want[i], strlen(want[i])) == 0)
        found[i] = 1;
  if (!found[0] || !found[1]) {
    printf("drop-in: the heap calls are not in the private buffer (malloc %d, free %d)\n", found[0],
           found[1]);
    return 3;
  }
  printf("drop-in: traced\n");
  return 0;
}
