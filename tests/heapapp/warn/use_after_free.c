/* Faults the compiler's -Wuse-after-free finds: each line whose comment
 * says so must be reported, and no other. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int after_free(void);
int after_realloc(char* line);
void after_free_passed_on(const char* text);

int after_free(void) {
  char* block = malloc(16);
  if (block == NULL) return 0;
  block[0] = 'a';
  free(block);
  return block[0]; /* use after release */
}

int after_realloc(char* line) {
  char* longer = realloc(line, 256);
  if (longer == NULL) {
    free(line);
    return -1;
  }
  longer[0] = 'b';
  return line[1]; /* use after release */
}

void after_free_passed_on(const char* text) {
  char* copy = strdup(text);
  if (copy == NULL) return;
  free(copy);
  puts(copy); /* use after release */
}
