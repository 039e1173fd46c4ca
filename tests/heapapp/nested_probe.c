/* Heap calls inside the arguments of heap calls, built with the drop-in
 * header force-included:
 *
 *   free(pop(&stack))          pop frees the node and returns its payload
 *   p = realloc(p, len_of(s))  len_of copies s with strdup and frees the copy
 *   free(pop_hooked(&stack))   the node freed through the traced hooks
 *   p = realloc(p, grow(&q))   grow reallocates another block
 *
 * Every call is counted where it is made, by kind and line (the program's
 * own count, which knows nothing of the trace), and at the end the heap
 * messages of the private buffer are counted the same way: each line must
 * show exactly the calls made there, the nested ones and the outer ones.
 * Blocks freed through a pointer to free taken here are allocated through a
 * pointer to malloc: the C library's own calls, untraced.  With
 * NESTED_TRACE set, the fetched lines are written there, for the leak
 * report: nothing is left live.  Prints "nested probe ok" when all holds. */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pelkmemdebug.h"
#include "quavtrac.h"

enum kind { K_MALLOC, K_REALLOC, K_STRDUP, K_FREE, K_KINDS };
static const char* const kindNames[K_KINDS] = {"malloc", "realloc", "strdup", "free"};

#define MAX_LINE 400
static long made[MAX_LINE][K_KINDS];
static long hookMallocs, hookFrees;

/* Counts a call of `kind` at this line; the call follows on the same line. */
#define MADE(kind) (made[__LINE__][kind]++)

struct node {
  struct node* next;
  char* payload;
};

static struct allocator {
  void* (*alloc)(size_t);
  void (*release)(void*);
} hooks = {pelkmemdebug_fn_malloc, pelkmemdebug_fn_free};

static void* (*const rawMalloc)(size_t) = malloc;
static void (*const rawFree)(void*) = free;

static int push(struct node** top, const char* text) {
  struct node* n = (MADE(K_MALLOC), malloc(sizeof *n));
  if (n == NULL) return 1;
  n->payload = (MADE(K_STRDUP), strdup(text));
  n->next = *top;
  *top = n;
  return n->payload == NULL;
}

static int push_hooked(struct node** top, const char* text) {
  struct node* n = (hookMallocs++, hooks.alloc(sizeof *n));
  size_t len = strlen(text) + 1;
  if (n == NULL) return 1;
  n->payload = (MADE(K_MALLOC), malloc(len));
  if (n->payload != NULL) memcpy(n->payload, text, len);
  n->next = *top;
  *top = n;
  return n->payload == NULL;
}

/* Frees the top node and returns its payload. */
static char* pop(struct node** top) {
  struct node* n = *top;
  char* payload = n->payload;
  *top = n->next;
  (MADE(K_FREE), free(n));
  return payload;
}

static char* pop_hooked(struct node** top) {
  struct node* n = *top;
  char* payload = n->payload;
  *top = n->next;
  hookFrees++;
  hooks.release(n);
  return payload;
}

/* The length of s plus 1, found through a copy. */
static size_t len_of(const char* s) {
  char* copy = (MADE(K_STRDUP), strdup(s));
  size_t n = copy != NULL ? strlen(copy) + 1 : 1;
  (MADE(K_FREE), free(copy));
  return n;
}

/* Grows *q by 8 bytes and returns its new size. */
static size_t grow(char** q, size_t* size) {
  char* longer = (MADE(K_REALLOC), realloc(*q, *size + 8));
  if (longer != NULL) {
    *q = longer;
    *size += 8;
  }
  return *size;
}

/* Nested frees, reallocs and hook calls; 0 when every call succeeded. */
static int nest(void) {
  static const char* const words[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  struct node* stack = NULL;
  char* text = NULL;
  char* other = NULL;
  size_t otherSize = 0;
  int i, failed = 0;

  for (i = 0; i < 40; i++) failed |= push(&stack, words[i % 5]);
  while (stack != NULL) (MADE(K_FREE), free(pop(&stack)));

  for (i = 0; i < 20; i++) {
    char* longer = (MADE(K_REALLOC), realloc(text, len_of(words[i % 5]) * (size_t)(i + 1)));
    if (longer == NULL)
      failed = 1;
    else
      text = longer;
  }
  (MADE(K_FREE), free(text));

  for (i = 0; i < 20; i++) failed |= push_hooked(&stack, words[i % 5]);
  while (stack != NULL) (MADE(K_FREE), free(pop_hooked(&stack)));

  text = NULL;
  for (i = 0; i < 10; i++) {
    char* longer = (MADE(K_REALLOC), realloc(text, grow(&other, &otherSize)));
    if (longer == NULL)
      failed = 1;
    else
      text = longer;
  }
  (MADE(K_FREE), free(text));
  (MADE(K_FREE), free(other));

  /* The C library's own calls, through pointers taken here: untraced. */
  for (i = 0; i < 5; i++) rawFree(rawMalloc(24));
  return failed;
}

static char lines[XTR_PRIVATE_BUFFER_SIZE];

/* The count of `kind` messages at `line` of this file in the fetched texts:
 * the entry message of the call itself and those of the calls it is traced
 * as (a realloc's free and malloc, a strdup's malloc). */
static long traced[MAX_LINE][K_KINDS];
static long tracedHookMallocs, tracedHookFrees;

static void count_text(const char* text) {
  static const char* const entries[K_KINDS] = {"HEAPI__F: -> malloc(", "HEAPI__F: -> realloc(",
                                               "HEAPI__F: -> strdup(", "HEAPI__F: -> free(ptr:"};
  char site[600];
  int k, line;
  for (k = 0; k < K_KINDS; k++) {
    const char* at;
    if (strncmp(text, entries[k], strlen(entries[k])) != 0) continue;
    snprintf(site, sizeof site,
             k == K_FREE ? "file: %s, line number:" : "file: %s line number:", __FILE__);
    at = strstr(text, site);
    if (at == NULL) {
      printf("a heap message from elsewhere: [%s]\n", text);
      return;
    }
    line = atoi(at + strlen(site));
    if (line == 0 && k == K_FREE)
      tracedHookFrees++;
    else if (line == 0 && k == K_MALLOC)
      tracedHookMallocs++;
    else if (line > 0 && line < MAX_LINE)
      traced[line][k]++;
    else
      printf("a line out of range: [%s]\n", text);
  }
}

int main(void) {
  const char* tracePath = getenv("NESTED_TRACE");
  uint32_t status = 0;
  size_t at = 0;
  int line, k, failed, started = 0, problems = 0;

  setvbuf(stdout, NULL, _IONBF, 0);
  xtr_trace("NESTPRBT: start");
  failed = nest();
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) {
    printf("xtr_fetch_pid failed\n");
    return 1;
  }
  if (tracePath != NULL) {
    int fd = open(tracePath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    size_t end = 0;
    while (end < sizeof lines && lines[end] != '\0') end += strlen(lines + end) + 1;
    for (at = 0; fd >= 0 && at < end; at += strlen(lines + at) + 1) {
      if (write(fd, lines + at, strlen(lines + at)) < 0 || write(fd, "\n", 1) < 0) break;
    }
    if (fd >= 0) close(fd);
  }
  for (at = 0; at < sizeof lines && lines[at] != '\0'; at += strlen(lines + at) + 1) {
    const char* text = strlen(lines + at) > 36 ? lines + at + 36 : "";
    if (strcmp(text, "NESTPRBT: start") == 0) started = 1;
    if (strncmp(text, "HEAPI__", 7) == 0) count_text(text);
  }
  if (!started) {
    printf("the start of the trace was evicted\n");
    return 1;
  }
  for (line = 0; line < MAX_LINE; line++) {
    long want[K_KINDS];
    memcpy(want, made[line], sizeof want);
    /* A realloc is traced as a free and a malloc as well, a strdup as a malloc. */
    want[K_FREE] += made[line][K_REALLOC];
    want[K_MALLOC] += made[line][K_REALLOC] + made[line][K_STRDUP];
    for (k = 0; k < K_KINDS; k++) {
      if (traced[line][k] == want[k]) continue;
      printf("line %d: %ld %s messages, %ld calls made\n", line, traced[line][k], kindNames[k],
             want[k]);
      problems++;
    }
  }
  if (tracedHookFrees != hookFrees || tracedHookMallocs != hookMallocs) {
    printf("hooks: %ld mallocs and %ld frees traced, %ld and %ld made\n", tracedHookMallocs,
           tracedHookFrees, hookMallocs, hookFrees);
    problems++;
  }
  if (failed || problems) return 1;
  printf("nested probe ok\n");
  return 0;
}
