/* Correct code around releases, which the compiler's -Wuse-after-free and
 * -Wmismatched-dealloc must let pass: the old block of a failed realloc used
 * and freed, the usual realloc idiom, a pointer reused after its free, a list
 * freed as it is walked, blocks of other C library allocators freed, and
 * pointers declared nonnull released. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct node {
  struct node* next;
  char text[8];
};

int keep_on_failure(char** buffer, size_t size);
char* grow(char* text, size_t size);
int reuse(void);
void release_list(struct node* head);
size_t other_allocators(const char* text);
void release_nonnull(char* block) __attribute__((nonnull));
char* resize_nonnull(char* block, size_t size) __attribute__((nonnull));

/* A failed realloc leaves the old block to the caller, to use and to free. */
int keep_on_failure(char** buffer, size_t size) {
  char* bigger = realloc(*buffer, size);
  if (bigger == NULL) {
    int first = (*buffer)[0];
    free(*buffer);
    *buffer = NULL;
    return first;
  }
  *buffer = bigger;
  return 0;
}

char* grow(char* text, size_t size) {
  char* longer = realloc(text, size);
  if (!longer) {
    fprintf(stderr, "out of memory, %s kept\n", text);
    free(text);
    return NULL;
  }
  text = longer;
  text[size - 1] = '\0';
  return text;
}

int reuse(void) {
  char* block = malloc(4);
  int n;
  if (block == NULL) return 0;
  free(block);
  block = malloc(8);
  if (block == NULL) return 0;
  block[0] = 'x';
  n = block[0];
  free(block);
  free(NULL);
  return n;
}

void release_list(struct node* head) {
  while (head != NULL) {
    struct node* next = head->next;
    free(head);
    head = next;
  }
}

size_t other_allocators(const char* text) {
  char* first = strndup(text, 3);
  char* resolved = realpath(".", NULL);
  char* copy = strdup(text);
  void* zeros = calloc(4, 8);
  size_t n = 0;
  if (first != NULL) n += strlen(first);
  if (resolved != NULL) n += strlen(resolved);
  if (copy != NULL) n += strlen(copy);
  free(first);
  free(resolved);
  free(copy);
  free(zeros);
  return n;
}

void release_nonnull(char* block) { free(block); }

char* resize_nonnull(char* block, size_t size) { return realloc(block, size); }
