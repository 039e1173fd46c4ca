/* heapcheck: notes the program's heap calls as it makes them and checks, in
 * batches, that each one left its messages in the process's private trace
 * buffer, in the order made, with its own file and line. */
#ifndef HEAPCHECK_H
#define HEAPCHECK_H

enum heap_kind { HEAP_MALLOC, HEAP_CALLOC, HEAP_REALLOC, HEAP_STRDUP, HEAP_FREE };

/* Starts checking; `traced` says whether heap tracing is expected to be on.
 * With `trace_path`, the fetched lines of each batch are also written there.
 * Makes no heap call and no trace call. */
void heapcheck_begin(int traced, const char* trace_path);
/* Records one call about to be made at file:line. */
void heapcheck_note(enum heap_kind kind, const char* file, int line);
/* Checks the calls not yet checked, prints the verdict; 0 when all is well. */
int heapcheck_finish(void);

/* Makes `call` (a malloc, calloc, realloc or strdup) after noting it.  The
 * note and the call expand on one line, so they share __LINE__. */
#define HEAP_COUNTED(kind, call) (heapcheck_note((kind), __FILE__, __LINE__), (call))

/* The same for a call through one of the hooks, which the traced hooks
 * record with hooks_file and line 0. */
#define HEAP_COUNTED_HOOK(kind, call) (heapcheck_note((kind), hooks_file, 0), (call))

/* free(p), noted unless p is null (a traced free of null leaves no message). */
#define HEAP_FREE_COUNTED(p)                                                 \
  do {                                                                       \
    void* heapcheck_p_ = (p);                                                \
    if (heapcheck_p_ != NULL) heapcheck_note(HEAP_FREE, __FILE__, __LINE__); \
    free(heapcheck_p_);                                                      \
  } while (0)

/* hooks.release(p), noted unless p is null. */
#define HEAP_FREE_COUNTED_HOOK(p)                                       \
  do {                                                                  \
    void* heapcheck_p_ = (p);                                           \
    if (heapcheck_p_ != NULL) heapcheck_note(HEAP_FREE, hooks_file, 0); \
    hooks.release(heapcheck_p_);                                        \
  } while (0)

#endif
