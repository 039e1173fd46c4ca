/* The trace check.  The notes of a batch are compared with the messages that
 * follow the batch's checkpoint in the private buffer (the first batch: from
 * the oldest entry): each noted call must be followed by exactly the messages
 * its wrapper traces, the entry messages naming the note's file and line, and
 * nothing may follow the last of them.  Under the interposer (the plain
 * build) the entry messages name the program's own object, and the calls of
 * the C library made for the program (its stdio buffers) are recorded too:
 * a call whose entry message names another object is passed over.  A
 * checkpoint message is traced after each batch, so that a batch is found
 * again after older entries have been evicted.  The check allocates nothing. */
#define _XOPEN_SOURCE 700
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quavtrac.h"

#include "heapcheck.h"

/* A batch of calls leaves at most 6 messages each, about 150 bytes a message:
 * well inside the 256 KiB private buffer. */
#define BATCH 128
#define HEAD 36 /* "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT " before each text */
#define MAX_LINES (XTR_PRIVATE_BUFFER_SIZE / (HEAD + 1) + 1)

struct note {
  enum heap_kind kind;
  const char* file;
  int line;
};

enum site { NO_SITE, SITE, SITE_WITH_COMMA };
struct step {
  const char* start; /* the message after "HEAPI__F: " begins so */
  enum site site;    /* how the message ends with the caller's file and line */
};

static const struct step mallocSteps[] = {{"-> malloc(", SITE}, {"<- malloc at ", NO_SITE}};
static const struct step callocSteps[] = {{"-> calloc(", SITE}, {"<- calloc at ", NO_SITE}};
static const struct step reallocSteps[] = {
    {"-> realloc(", SITE}, {"-> free(ptr:", SITE_WITH_COMMA}, {"<- free at ", NO_SITE},
    {"-> malloc(", SITE},  {"<- malloc at ", NO_SITE},        {"<- realloc at ", NO_SITE}};
static const struct step strdupSteps[] = {
    {"-> strdup(", SITE}, {"-> malloc(", SITE}, {"<- malloc at ", NO_SITE}, {"<- strdup", NO_SITE}};
static const struct step freeSteps[] = {{"-> free(ptr:", SITE_WITH_COMMA},
                                        {"<- free at ", NO_SITE}};

static const struct {
  const char* name;
  const struct step* steps;
  int count;
} kinds[] = {
    {"malloc", mallocSteps, 2}, {"calloc", callocSteps, 2}, {"realloc", reallocSteps, 6},
    {"strdup", strdupSteps, 4}, {"free", freeSteps, 2},
};

static struct note pending[BATCH];
static int pendingCount;
static int expectTraced;
static int failures;
static long checkedCalls;
static long callsOfKind[5];
static int batches;
static char lines[XTR_PRIVATE_BUFFER_SIZE];
static const char* texts[MAX_LINES];
static const char* fetched[MAX_LINES];
static int traceFd = -1;
#if defined(PELKMEMDEBUG)
static const int underInterposer = 0;
#else
static const int underInterposer = 1;
#endif
static char program[4096];

static void fail(const char* what, const char* text) {
  if (failures++ < 10) printf("heapcheck: batch %d: %s: [%s]\n", batches, what, text);
}

static int starts_with(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

static int ends_with(const char* s, const char* suffix) {
  size_t n = strlen(s), m = strlen(suffix);
  return n >= m && strcmp(s + n - m, suffix) == 0;
}

/* Fetches the private buffer; returns the number of texts in texts[]. */
static int fetch_texts(void) {
  uint32_t status = 0;
  size_t at = 0;
  int n = 0;
  if (xtr_fetch_pid(lines, sizeof lines, &status) != 0) {
    fail("xtr_fetch_pid failed", "");
    return 0;
  }
  while (at < sizeof lines && lines[at] != '\0' && n < MAX_LINES) {
    size_t len = strlen(lines + at);
    fetched[n] = lines + at;
    texts[n++] = len > HEAD ? lines + at + HEAD : "";
    at += len + 1;
  }
  return n;
}

static void checkpoint(void) { xtr_trace("HEAPAPPT: checkpoint %d", batches); }

/* The number of messages of the call whose entry message is `text`, when that
 * call was made for the program by another object (the C library); else 0. */
static int foreign_call(const char* text) {
  char own[4200];
  int k;
  if (!underInterposer || !starts_with(text, "HEAPI__F: -> ")) return 0;
  snprintf(own, sizeof own, "file: %s", program);
  if (strstr(text, own) != NULL) return 0;
  for (k = 0; k < 5; k++)
    if (starts_with(text + 10, kinds[k].steps[0].start)) return kinds[k].count;
  return 0;
}

static void write_trace(int from, int to) {
  int i;
  for (i = from; i < to && traceFd >= 0; i++) {
    size_t len = strlen(fetched[i]);
    if (write(traceFd, fetched[i], len) != (ssize_t)len || write(traceFd, "\n", 1) != 1) {
      fail("cannot write the trace file", "");
      traceFd = -1;
    }
  }
}

static void check_batch(void) {
  char marker[40];
  char site[600];
  int n = fetch_texts(), at = -1, i, s, skip;

  if (!expectTraced) {
    for (i = 0; i < n; i++)
      if (starts_with(texts[i], "HEAPI__")) fail("heap message while tracing is off", texts[i]);
  } else {
    snprintf(marker, sizeof marker, "HEAPAPPT: checkpoint %d", batches);
    if (batches == 0) at = 0;
    for (i = n - 1; i >= 0 && at < 0; i--)
      if (strcmp(texts[i], marker) == 0) at = i + 1;
    if (at < 0) {
      fail("checkpoint not found (evicted?)", marker);
      at = n;
    }
    write_trace(at, n);
    for (i = 0; i < pendingCount; i++) {
      const struct note* note = &pending[i];
      for (s = 0; s < kinds[note->kind].count; s++, at++) {
        const struct step* step = &kinds[note->kind].steps[s];
        const char* text;
        while (s == 0 && at < n && (skip = foreign_call(texts[at])) > 0) at += skip;
        text = at < n ? texts[at] : "(no message)";
        if (!starts_with(text, "HEAPI__F: ") || !starts_with(text + 10, step->start)) {
          snprintf(site, sizeof site, "expected %s step \"%s\" for %s:%d", kinds[note->kind].name,
                   step->start, note->file, note->line);
          fail(site, text);
          continue;
        }
        if (step->site == NO_SITE) continue;
        if (underInterposer) {
          /* The program's object and an offset in it. */
          snprintf(
              site, sizeof site,
              step->site == SITE ? "file: %s line number:" : "file: %s, line number:", program);
          if (strstr(text, site) == NULL) fail("wrong object", text);
          continue;
        }
        snprintf(site, sizeof site,
                 step->site == SITE ? "file: %s line number:%d)" : "file: %s, line number:%d)",
                 note->file, note->line);
        if (!ends_with(text, site)) fail("wrong file or line", text);
      }
    }
    while (at < n && (skip = foreign_call(texts[at])) > 0) at += skip;
    for (; at < n; at++) fail("message that no noted call explains", texts[at]);
  }
  for (i = 0; i < pendingCount; i++) callsOfKind[pending[i].kind]++;
  checkedCalls += pendingCount;
  pendingCount = 0;
  batches++;
  checkpoint();
}

void heapcheck_begin(int traced, const char* trace_path) {
  ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
  expectTraced = traced;
  if (n > 0) program[n] = '\0';
  if (trace_path != NULL) traceFd = open(trace_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
}

void heapcheck_note(enum heap_kind kind, const char* file, int line) {
  if (pendingCount == BATCH) check_batch();
  pending[pendingCount].kind = kind;
  pending[pendingCount].file = file;
  pending[pendingCount].line = line;
  pendingCount++;
}

int heapcheck_finish(void) {
  check_batch();
  printf("heap calls malloc %ld calloc %ld realloc %ld strdup %ld free %ld\n", callsOfKind[0],
         callsOfKind[1], callsOfKind[2], callsOfKind[3], callsOfKind[4]);
  if (failures != 0) {
    printf("heap trace check failed: %d problems\n", failures);
    return 1;
  }
  printf("heap trace %s: %ld calls in %d batches\n", expectTraced ? "verified" : "silent",
         checkedCalls, batches);
  return 0;
}
