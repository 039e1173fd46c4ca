/* Copies more bytes into a malloc'ed block than it holds: built with
 * _FORTIFY_SOURCE=2 and the drop-in header, the copy must still be caught
 * (and the program abort) at this line. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  char* block = malloc(8);
  (void)argv;
  if (block == NULL) return 1;
  memcpy(block, "0123456789abcdef", (size_t)argc + 10); /* 11 bytes into 8 */
  printf("%s\n", block);
  free(block);
  return 0;
}
