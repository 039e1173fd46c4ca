/*
 * The public headers as a C99 program sees them.  Compiling this file is the
 * first check: the header must build with -std=c99 and the project's warnings
 * as errors, and the records must have the byte offsets of the trace region,
 * asserted here from the numbers of the format rather than from the header's
 * own asserts.  Linking it against libquavtrac.so (the abi_c_links test) is
 * the second: every function and variable the header declares must be
 * exported by the shared object.
 */
#include "pelkmemdebug.h"
#include "quavtrac.h"

#include <stddef.h>

/* The region: the main buffer, compOffset and the component area. */
_Static_assert(sizeof(xtr_hdr) == 0x250250, "segment size");
_Static_assert(offsetof(xtr_hdr, buffer) == 0x206, "main buffer at 0x206");
_Static_assert(offsetof(xtr_hdr, compOffset) == 0x10208, "compOffset at 0x10208");
_Static_assert(offsetof(xtr_hdr, compArea) == 0x10210, "compArea at 0x10210");
_Static_assert(offsetof(xtr_hdr, compArea) + 262174 == 328238, "component buffer 99 at 328238");
_Static_assert(offsetof(xtr_hdr, compArea) + 262174 + offsetof(xtr_buf, size) == 328254,
               "size of component buffer 99 at 328254");

/* Counters and flags the outside consumer shares. */
_Static_assert(offsetof(xtr_hdr, newEntries) == 116, "newEntries");
_Static_assert(offsetof(xtr_hdr, readMark) == 128, "readMark");
_Static_assert(offsetof(xtr_hdr, throttle) == 132, "throttle");
_Static_assert(offsetof(xtr_hdr, traceAll) + 3 == 136, "traceAll of class L");

/* Criterion line i: prefix at 160 + 32 i, flag of class c at 167 + 32 i + c. */
_Static_assert(offsetof(xtr_hdr, criteria[0].prefix) == 160, "prefix of line 0");
_Static_assert(offsetof(xtr_hdr, criteria[9].prefix) == 160 + 32 * 9, "prefix of line 9");
_Static_assert(offsetof(xtr_hdr, criteria[9].classFlag[3]) == 167 + 32 * 9 + 3,
               "flag of class L on line 9");
_Static_assert(offsetof(xtr_hdr, classList[3].index[9]) == 474 + 3 * 11 + 1 + 9,
               "last index of the class list of class L");

/* An entry: a 40-byte head, then the text; length = text length + 48. */
_Static_assert(offsetof(xtr_entry, length) == 0, "entry length");
_Static_assert(sizeof(xtr_entry) == 40, "entry head");
_Static_assert(XTR_ENTRY_OVERHEAD == 48, "entry overhead");
_Static_assert(XTR_MAX_LINE == 549, "longest fetched line");

/* The records may sit at any byte offset: each has an alignment of 1.  xtr_buf
 * and xtr_entry end in flexible array members, so they cannot be members of a
 * record: their alignment is asserted directly. */
struct after_a_char_hdr {
  char c;
  xtr_hdr r;
};
struct after_a_char_criterion {
  char c;
  xtr_criterion r;
};
_Static_assert(offsetof(struct after_a_char_hdr, r) == 1, "xtr_hdr packed");
_Static_assert(offsetof(struct after_a_char_criterion, r) == 1, "xtr_criterion packed");
_Static_assert(__alignof__(xtr_buf) == 1, "xtr_buf packed");
_Static_assert(__alignof__(xtr_entry) == 1, "xtr_entry packed");

/* The last fields: a ring's data area at 28, an entry's text at 40. */
_Static_assert(offsetof(xtr_buf, data) == 28, "xtr_buf.data at 28");
_Static_assert(offsetof(xtr_entry, text) == 40, "xtr_entry.text at 40");

/* A consumer written against the records: the oldest entry of component
 * buffer 99 and the first character of its text. */
int first_character_of_99(const xtr_hdr* hdr);
int first_character_of_99(const xtr_hdr* hdr) {
  const xtr_buf* ring = (const xtr_buf*)(const void*)(hdr->compArea + hdr->compOffset[1]);
  const xtr_entry* entry = (const xtr_entry*)(const void*)(ring->data + ring->begin);
  return entry->length > XTR_ENTRY_OVERHEAD ? entry->text[0] : -1;
}

typedef void (*any_function)(void);

/* Cast to void (*)(void), the one function type the warnings accept casts to. */
static const any_function exported_functions[] = {
    (any_function)xtr_trace,
    (any_function)xtr_trace_cb,
    (any_function)xtr_dump_bytes,
    (any_function)xtr_dump_bytes_cb,
    (any_function)xtr_build_control_information,
    (any_function)xtr_fetch,
    (any_function)xtr_fetch_pid,
    (any_function)xtr_fetch_tid,
    (any_function)xtr_fetch_pid_tid,
    (any_function)xtr_fetch_pid_tid_clr,
    (any_function)xtr_dump_component_buffer,
    (any_function)xtr_get_hdr,
    (any_function)xtr_was_trace_running,
    (any_function)xtr_lock_buf,
    (any_function)xtr_unlock_buf,
    (any_function)xtrPostEventSem,
    (any_function)xtrResetEventSem,
    (any_function)xtrWaitEventSem,
    (any_function)xtr_getpid,
    (any_function)xtr_gettid,
    (any_function)pelkmemdebug_malloc,
    (any_function)pelkmemdebug_calloc,
    (any_function)pelkmemdebug_realloc,
    (any_function)pelkmemdebug_strdup,
    (any_function)pelkmemdebug_free,
};

static const void* const exported_variables[] = {
    (const void*)&pxtr_hdr,
    (const void*)&gl_arm_fail_seen,
    (const void*)&xtr_mutex_sem,
};

/* Never run: the link is the check.  Indexing by argc keeps every reference. */
int main(int argc, char** argv) {
  size_t i = (size_t)argc;
  (void)argv;
  return exported_functions[i % (sizeof exported_functions / sizeof exported_functions[0])] == 0 ||
         exported_variables[i % (sizeof exported_variables / sizeof exported_variables[0])] == 0;
}
