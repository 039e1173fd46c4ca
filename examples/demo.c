/*
 * demo - a short tour of libquavtrac.
 *
 * Traces a few messages of classes T, F and D (one of them also into component
 * buffer 98), dumps a block of bytes, lets a child process trace too, then
 * reads the main buffer back with xtr_fetch and shows the state of the shared
 * region.  With the default criteria, classes T and F go to the main buffer
 * and class D only to the private buffer of the process that traced it.
 *
 * Run it in a private IPC namespace (scripts/demo.sh does) unless you mean to
 * write into the host's trace segment.
 */
#define _POSIX_C_SOURCE 200809L

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quavtrac.h"

/* Room for every line of the main buffer: a line is shorter than its entry. */
static char lines[XTR_BUFFER_SIZE];

static void print_lines(const char* title, const char* buf, uint32_t count) {
  const char* p = buf;
  uint32_t i;
  printf("%s: %" PRIu32 " lines\n", title, count);
  for (i = 0; i < count; i++) {
    printf("  %s\n", p);
    p += strlen(p) + 1;
  }
}

static void print_region(const xtr_hdr* hdr) {
  int i;
  printf("main buffer: begin=%" PRIu32 " end=%" PRIu32 " newEntries=%" PRIu32 "\n", hdr->begin,
         hdr->end, hdr->newEntries);
  for (i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; i++) {
    uint32_t offset = hdr->compOffset[i];
    const xtr_buf* cb;
    /* Every local user may write the region: check the offset before use. */
    if (offset > sizeof hdr->compArea - sizeof(xtr_buf)) {
      printf("component buffer %d: offset %" PRIu32 " lies outside the region\n",
             XTR_COMPONENT_BUFFER_FIRST + i, offset);
      continue;
    }
    cb = (const xtr_buf*)(hdr->compArea + offset);
    printf("component buffer %d (\"%.16s\"): size=%" PRIu32 " begin=%" PRIu32 " end=%" PRIu32 "\n",
           XTR_COMPONENT_BUFFER_FIRST + i, cb->eyecatcher, cb->size, cb->begin, cb->end);
  }
}

static int run_child(void) {
  xtr_trace("CHILD  T: child %d says hello", xtr_getpid());
  xtr_trace_cb(98, "CHILD  F: child %d wrote to component buffer 98 too", xtr_getpid());
  return 0;
}

int main(void) {
  static const unsigned char sample[40] = "The quick brown fox jumps over the dog.";
  const xtr_hdr* hdr;
  uint32_t count = 0;
  uint32_t status = 0;
  pid_t child;
  int child_status = 0;

  /* The first trace call arms the process: it attaches the region, or
   * creates it when this is the first process of the host to trace. */
  xtr_trace("DEMO   T: demo %d starting", xtr_getpid());
  hdr = xtr_get_hdr();
  if (hdr == NULL || gl_arm_fail_seen) {
    fprintf(stderr, "demo: the trace region could not be attached\n");
    return 1;
  }
  printf("region attached; %s\n",
         xtr_was_trace_running() ? "it existed already" : "this process created it");

  xtr_trace("DEMO   F: a class-F message with arguments %d and %s", 42, "demo.c");
  xtr_trace("DEMO   D: a class-D message: the default criteria keep it out of the main buffer");
  xtr_trace_cb(98, "DEMO   F: this one also goes to component buffer %d", 98);
  xtr_dump_bytes("DEMO   T:", sample, (int)sizeof sample);

  fflush(stdout); /* the child must not print the parent's buffered output */
  child = fork();
  if (child < 0) {
    perror("demo: fork");
    return 1;
  }
  if (child == 0) _exit(run_child());
  if (waitpid(child, &child_status, 0) != child) {
    perror("demo: waitpid");
    return 1;
  }
  /* xtr_fetch returns the main buffer up to this process's newest entry. */
  xtr_trace("DEMO   T: child %d finished with status %d", (int)child, child_status);

  if (xtr_fetch(lines, 1, sizeof lines, &count, &status) != 0 || count == 0) {
    fprintf(stderr, "demo: xtr_fetch failed\n");
    return 1;
  }
  print_lines("main buffer (classes T and F of both processes)", lines, count);

  if (xtr_fetch_pid(lines, sizeof lines, &status) == 0) {
    const char* p;
    count = 0;
    for (p = lines; p < lines + sizeof lines && *p != '\0'; p += strlen(p) + 1) count++;
    print_lines("private buffer of this process (every class)", lines, count);
  }

  printf("component buffer 98:\n");
  fflush(stdout);
  xtr_dump_component_buffer(98, 0);

  print_region(hdr);
  return 0;
}
