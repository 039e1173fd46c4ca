/*
 * quavtrac.h - the C interface of libquavtrac.
 *
 * libquavtrac records short, time-stamped trace messages of native processes
 * and reads them back.  A message is produced by a printf-like call whose
 * format begins with an eight-character head: a seven-character, blank-padded
 * component name and a class letter (T, F, D or L), as in "ABC    F: ...".
 *
 * Where the entries live
 * ----------------------
 * Every process has a private ring in its own memory that receives every valid
 * message it traces.  All processes of the host share one System V
 * shared-memory segment (key XTR_SHM_KEY, XTR_SHM_SIZE bytes, mode 0666), the
 * trace region, laid out as follows (offsets in bytes, no padding anywhere):
 *
 *        0 +---------------------------------------------+
 *          | control header: eyecatcher, semaphore ids,  |
 *          | counters of the consumer, selection tables  |
 *      144 | criteria: ten 32-byte selection lines       |
 *      464 | prefixLen[10], classList[4]                 |
 *      518 | main buffer data: 65,536 + 2 bytes          |
 *    66056 | compOffset[2]                               |
 *    66064 | component buffer 98: xtr_buf, 262,144 bytes |
 *   328238 | component buffer 99: xtr_buf, 2,097,152 b.  |
 *  2425420 | 4 reserved bytes                            |
 *  2425424 +---------------------------------------------+
 *
 * A ring is a data area of capacity C (plus two bytes) with a `begin` (the
 * oldest entry) and an `end` (where the next entry goes), both byte offsets:
 *
 *   1. 0 <= begin <= C and 0 <= end <= C; begin == end means empty.
 *   2. From `begin`, each position holds an entry of `length` bytes (text
 *      length + 48) or a wrap marker (a `length` of 0) that continues the walk
 *      at offset 0; the walk stops when the position equals `end`.
 *   3. An entry never wraps: position + length <= C.  A wrap marker may lie
 *      anywhere from 0 to C, hence the two spare bytes after every data area.
 *
 * All integers are in the host's byte order, and most fields and entries are
 * not naturally aligned: the records below are packed, so a pointer to any of
 * them at any offset is valid, but a reference to one of their members is not.
 *
 * Who writes what: the library writes the rings and their offsets, the
 * counters newEntries and overrunCount, and the compiled selection tables.
 * An outside consumer (for instance the `quavtrac` tool) writes readMark,
 * eventWaiter, notifyRequested, throttle and the criteria lines, resets
 * newEntries, and rebuilds the tables with xtr_build_control_information().
 * Every byte of the segment is writable by every local user, so the library
 * validates each offset and length it reads there before using it.
 *
 * Concurrency: one System V semaphore, the buffer lock, serialises every
 * append to every ring and every locked read; the selection bytes and the
 * consumer's flags are read without it.
 */
#ifndef QUAVTRAC_H
#define QUAVTRAC_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#if defined(QUAVTRAC_BUILDING)
#define XTR_API __attribute__((visibility("default")))
#else
#define XTR_API
#endif

#if defined(__cplusplus)
#define XTR_STATIC_ASSERT(e, msg) static_assert(e, msg)
#define XTR_NOEXCEPT noexcept
extern "C" {
#else
#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define XTR_STATIC_ASSERT(e, msg) _Static_assert(e, msg)
#else /* C99: a negative array size stops the build */
#define XTR_CONCAT2_(a, b) a##b
#define XTR_CONCAT_(a, b) XTR_CONCAT2_(a, b)
#define XTR_STATIC_ASSERT(e, msg) \
  typedef char XTR_CONCAT_(xtr_static_assert_, __LINE__)[(e) ? 1 : -1]
#endif
#define XTR_NOEXCEPT
#endif

#if defined(__GNUC__)
#define XTR_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define XTR_PRINTF_LIKE(f, a)
#endif

/* ---- Constants ---------------------------------------------------------- */

#define XTR_SHM_KEY 0x96728001          /* segment and lock semaphore set */
#define XTR_EVENT_SEM_KEY 0x96728012    /* event semaphore set */
#define XTR_SHM_SIZE 2425424            /* 0x250250 */
#define XTR_BUFFER_SIZE 0x10000         /* main buffer capacity */
#define XTR_PRIVATE_BUFFER_SIZE 0x40000 /* private buffer capacity */
#define XTR_NUM_COMPONENT_BUFFER_ENTRIES 2
#define XTRCB_COMPONENT_BUFFERS_SIZE 0x240000 /* 0x40000 + 0x200000 */
#define XTR_COMPONENT_BUFFER_FIRST 98
#define XTR_COMPONENT_BUFFER_LAST 99

#define XTR_ENTRY_TEXT_OFFSET 40             /* the text of an entry follows its head */
#define XTR_ENTRY_OVERHEAD 48                /* length = text length + 48 */
#define XTR_BUF_DATA_OFFSET 28               /* the data area of an xtr_buf follows its head */
#define XTR_WRAP_MARKER 0                    /* a length of 0: continue at offset 0 */
#define XTR_MAX_TEXT 512                     /* longest stored message text */
#define XTR_MAX_LINE (36 + XTR_MAX_TEXT + 1) /* longest fetched line */

/* ---- Layout records ------------------------------------------------------ */

/* One selection line of the criteria (32 bytes). */
typedef struct __attribute__((packed)) xtr_criterion {
  int64_t pid;       /* 0: every process; else the low 32 bits select one */
  int64_t tid;       /* 0: every thread; else the low 32 bits select one */
  char prefix[7];    /* component prefix, blank-padded; blank first: unused */
  char classFlag[4]; /* per class T, F, D, L: '+', '-' or ' ' once built */
  uint8_t reserved[5];
} xtr_criterion;

/* xtr_entry and xtr_buf end in flexible array members, which C++ knows only
 * as an extension: the pragmas keep -Wpedantic quiet there.  Such a record
 * may be reached through a pointer, but not be a member of another record or
 * an element of an array; sizeof gives the size of its head. */
#if defined(__cplusplus)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif

/* One entry in any ring: a 40-byte head and the text.  `text` holds
 * length - 48 characters; a reader must not read it past that many (the
 * bytes of the segment are writable by every local user, so its NUL may be
 * missing). */
typedef struct __attribute__((packed)) xtr_entry {
  uint16_t length; /* text length + 48; 0 is a wrap marker */
  uint8_t notWritten[6];
  int64_t pid;  /* writer's process id, sign-extended */
  int64_t tid;  /* writer's thread id, sign-extended */
  int64_t sec;  /* gettimeofday seconds */
  int64_t usec; /* gettimeofday microseconds */
  char text[];  /* 40: the text and its NUL */
} xtr_entry;

/* A stand-alone ring (the private and the component buffers): a 28-byte head
 * and the data area of `size` + 2 bytes. */
typedef struct __attribute__((packed)) xtr_buf {
  char eyecatcher[16]; /* "TRACE BUFFER_P", "TRACE BUF 98", "TRACE BUF 99" */
  uint32_t size;       /* capacity C of the data area */
  uint32_t begin;      /* offset of the oldest entry */
  uint32_t end;        /* offset at which the next entry goes */
  uint8_t data[];      /* 28: the ring's data area */
} xtr_buf;

#if defined(__cplusplus)
#pragma GCC diagnostic pop
#endif

/* Per class: how many criteria lines name the class, then their indexes. */
typedef struct __attribute__((packed)) xtr_class_list {
  uint8_t count;
  uint8_t index[10];
} xtr_class_list;

/* The shared trace region (XTR_SHM_SIZE bytes). */
typedef struct __attribute__((packed)) xtr_hdr {
  char eyecatcher[16];                 /*   0 "TRACE BUFFER", written last at creation */
  uint32_t initComplete;               /*  16 1 once creation has finished */
  uint8_t reserved20[36];              /*  20 */
  int32_t lockSemId;                   /*  56 buffer lock semaphore set */
  int32_t traceMemCalls;               /*  60 nonzero: the heap wrappers trace */
  uint64_t presetLimit1;               /*  64 consumer preset, 0x0C800000 */
  uint64_t presetLimit2;               /*  72 consumer preset, 0x7FF00000 */
  uint8_t reserved80[16];              /*  80 */
  int32_t eventWaiter;                 /*  96 consumer: a consumer sleeps on the event */
  uint16_t criteriaPresent;            /* 100 library: some criteria line is in use */
  uint16_t notifyRequested;            /* 102 consumer sets; library clears */
  uint16_t notifyReserved;             /* 104 cleared with notifyRequested */
  uint8_t reserved106[2];              /* 106 */
  int32_t eventSemId;                  /* 108 event semaphore set */
  uint32_t overrunCount;               /* 112 library: evictions of the entry at readMark */
  uint32_t newEntries;                 /* 116 library counts; consumer resets */
  uint32_t begin;                      /* 120 main buffer: oldest entry */
  uint32_t end;                        /* 124 main buffer: next entry */
  uint32_t readMark;                   /* 128 consumer's read position */
  uint8_t throttle;                    /* 132 consumer: writers slow down when it lags */
  uint8_t traceAll[4];                 /* 133 per class: every message is selected */
  uint8_t noCriteria[4];               /* 137 per class: no line names the class */
  uint8_t reserved141[3];              /* 141 */
  xtr_criterion criteria[10];          /* 144 */
  uint8_t prefixLen[10];               /* 464 */
  xtr_class_list classList[4];         /* 474 */
  uint8_t buffer[XTR_BUFFER_SIZE + 2]; /* 518 main buffer data */
  uint32_t compOffset[XTR_NUM_COMPONENT_BUFFER_ENTRIES];                          /* 66056 */
  uint8_t compArea[XTRCB_COMPONENT_BUFFERS_SIZE + 2 * (XTR_BUF_DATA_OFFSET + 2)]; /* 66064 */
  uint8_t reserved2425420[4];                                                     /* 2425420 */
} xtr_hdr;

XTR_STATIC_ASSERT(sizeof(xtr_criterion) == 32, "xtr_criterion is 32 bytes");
XTR_STATIC_ASSERT(offsetof(xtr_criterion, prefix) == 16, "xtr_criterion.prefix at 16");
XTR_STATIC_ASSERT(offsetof(xtr_criterion, classFlag) == 23, "xtr_criterion.classFlag at 23");
XTR_STATIC_ASSERT(sizeof(xtr_entry) == XTR_ENTRY_TEXT_OFFSET, "xtr_entry head is 40 bytes");
XTR_STATIC_ASSERT(offsetof(xtr_entry, text) == XTR_ENTRY_TEXT_OFFSET, "xtr_entry.text at 40");
XTR_STATIC_ASSERT(offsetof(xtr_entry, pid) == 8, "xtr_entry.pid at 8");
XTR_STATIC_ASSERT(offsetof(xtr_entry, tid) == 16, "xtr_entry.tid at 16");
XTR_STATIC_ASSERT(offsetof(xtr_entry, sec) == 24, "xtr_entry.sec at 24");
XTR_STATIC_ASSERT(offsetof(xtr_entry, usec) == 32, "xtr_entry.usec at 32");
XTR_STATIC_ASSERT(sizeof(xtr_buf) == XTR_BUF_DATA_OFFSET, "xtr_buf head is 28 bytes");
XTR_STATIC_ASSERT(offsetof(xtr_buf, data) == XTR_BUF_DATA_OFFSET, "xtr_buf.data at 28");
XTR_STATIC_ASSERT(offsetof(xtr_buf, size) == 16, "xtr_buf.size at 16");
XTR_STATIC_ASSERT(offsetof(xtr_buf, begin) == 20, "xtr_buf.begin at 20");
XTR_STATIC_ASSERT(offsetof(xtr_buf, end) == 24, "xtr_buf.end at 24");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, initComplete) == 16, "initComplete at 16");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, lockSemId) == 56, "lockSemId at 56");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, traceMemCalls) == 60, "traceMemCalls at 60");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, presetLimit1) == 64, "presetLimit1 at 64");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, presetLimit2) == 72, "presetLimit2 at 72");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, eventWaiter) == 96, "eventWaiter at 96");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, criteriaPresent) == 100, "criteriaPresent at 100");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, notifyRequested) == 102, "notifyRequested at 102");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, notifyReserved) == 104, "notifyReserved at 104");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, eventSemId) == 108, "eventSemId at 108");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, overrunCount) == 112, "overrunCount at 112");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, newEntries) == 116, "newEntries at 116");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, begin) == 120, "begin at 120");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, end) == 124, "end at 124");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, readMark) == 128, "readMark at 128");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, throttle) == 132, "throttle at 132");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, traceAll) == 133, "traceAll at 133");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, noCriteria) == 137, "noCriteria at 137");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, criteria) == 144, "criteria at 144");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, prefixLen) == 464, "prefixLen at 464");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, classList) == 474, "classList at 474");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, buffer) == 518, "main buffer at 518");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, compOffset) == 66056, "compOffset at 66056");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, compArea) == 66064, "compArea at 66064");
XTR_STATIC_ASSERT(offsetof(xtr_hdr, reserved2425420) == 2425420, "tail at 2425420");
XTR_STATIC_ASSERT(sizeof(xtr_hdr) == XTR_SHM_SIZE, "xtr_hdr is the whole segment");
XTR_STATIC_ASSERT(0x40000 + 0x200000 == XTRCB_COMPONENT_BUFFERS_SIZE, "component sizes add up");
XTR_STATIC_ASSERT(XTR_WRAP_MARKER == 0, "a zeroed ring holds no entry");

/* ---- Exported variables -------------------------------------------------- */

/* The attached trace region; null until arming has attached it. */
extern XTR_API xtr_hdr* pxtr_hdr;
/* 1 once an arming of this process has failed; never cleared. */
extern XTR_API int gl_arm_fail_seen;
/* A recursive mutex offered to callers; the library itself never locks it. */
extern XTR_API pthread_mutex_t xtr_mutex_sem;

/* ---- Tracing ------------------------------------------------------------- */

/* Records one message.  `format` is an 8- to 511-character format whose first
 * 8 characters (component and class letter T, F, D or L at index 7) are kept
 * as they are; the rest is formatted with the library's own formatter.  The
 * text goes to the private buffer and, when the criteria select it, to the
 * main buffer.  Arms the process on first use; never fails visibly; leaves
 * errno as it was.  A bad format is recorded as an "XTR    F:####" report.
 *
 * The formatter reads every conversion as C's printf does (flags "-+ #0'I",
 * a width or "*", a precision or ".*", the length modifiers hh h l ll L q j
 * z Z t and w8..w64, wf8..wf64) and takes exactly the argument printf takes
 * for it, but prints by rules of its own:
 *   %d %i      signed decimal, narrowed as the modifier says; width and
 *              precision ignored; "+" or " " shows the sign of a value >= 0
 *   %u %o      unsigned decimal, octal; width and precision ignored
 *   %x %X      upper-case hexadecimal, zero-filled to the width: 1-8 digits,
 *              1-16 with the 64-bit modifiers ll L q j z t w64 ("%lx": the
 *              low 32 bits only)
 *   %c %lc %C  one byte, the low 8 bits of the value
 *   %s         the string, "[NULL]" for a null pointer, at most the
 *              precision (".0" is no limit), padded with blanks to the width
 *              (on the right with "-"); no string carries the message past
 *              512 bytes
 *   %ls %S %ws a string of wchar_t, each written as the low 8 bits of its code
 *   %p         "0x" and the low 32 bits of the address as 8 digits
 *   %n         nothing; nothing is stored through the pointer
 *   %a %A %e %E %f %F %g %G   nothing (L or q: a long double is taken)
 *   %%         "%"; any other character after "%" is printed as itself and
 *              takes nothing; a positional "%1$d" is not read (it prints
 *              "$d" and takes nothing)
 * "#" and "0" change nothing, and a line feed is stored as CR LF. */
XTR_API void xtr_trace(const char* format, ...) XTR_NOEXCEPT XTR_PRINTF_LIKE(1, 2);

/* As xtr_trace; an `id` of 98 or 99 also appends to that component buffer. */
XTR_API void xtr_trace_cb(int id, const char* format, ...) XTR_NOEXCEPT XTR_PRINTF_LIKE(2, 3);

/* Records `length` bytes at `data` as lines of 32 bytes in hexadecimal, ASCII
 * and EBCDIC, each line headed by `prefix` (a trace head such as "ABC    D:",
 * at most its first 100 characters are used).  Selected like a message whose
 * head is `prefix`.  Leaves errno as it was. */
XTR_API void xtr_dump_bytes(const char* prefix, const void* data, int length) XTR_NOEXCEPT;

/* As xtr_dump_bytes; an `id` of 98 or 99 also appends to that component buffer. */
XTR_API void xtr_dump_bytes_cb(int id, const char* prefix, const void* data,
                               int length) XTR_NOEXCEPT;

/* Normalises the ten criteria lines of the attached region in place and
 * rebuilds the selection tables from them.  Call it after changing a line.
 * Does nothing in a process that has not attached the region. */
XTR_API void xtr_build_control_information(void) XTR_NOEXCEPT;

/* ---- Reading back -------------------------------------------------------- */

/* Copies the main buffer, oldest first and up to the caller's own newest
 * entry, into pBuf as NUL-terminated lines "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT
 * text"; whole oldest lines are dropped to fit uCount * uSize bytes, and the
 * rest of pBuf is zeroed.  Stores the number of lines in *puLines and 0 in
 * *puStatus.  Returns 0, or 2 when arming or taking the buffer lock failed.
 * Every fetch waits for the lock at most QUILM_TRACE_LOCK_TIMEOUT_MS
 * milliseconds (as a trace call does; 0 waits without limit). */
XTR_API int xtr_fetch(char* pBuf, uint32_t uCount, uint32_t uSize, uint32_t* puLines,
                      uint32_t* puStatus) XTR_NOEXCEPT;

/* Copies the calling process's entries of its private buffer into pBuf
 * (uSize bytes), newest lines kept.  Returns 0, or 2 on failure. */
XTR_API int xtr_fetch_pid(char* pBuf, uint32_t uSize, uint32_t* puStatus) XTR_NOEXCEPT;

/* As xtr_fetch_pid, restricted to the calling thread's entries. */
XTR_API int xtr_fetch_tid(char* pBuf, uint32_t uSize, uint32_t* puStatus) XTR_NOEXCEPT;

/* Copies the entries matching pid and tid (0 matches any) of one ring into
 * pBuf: component buffer `id` (98 or 99), else the caller's private buffer
 * when pid is the caller's, else the main buffer.  An id other than 0, 98 or
 * 99 sets *puStatus to 2 and returns 2.  Returns 0, or 2 on failure. */
XTR_API int xtr_fetch_pid_tid(char* pBuf, uint32_t uSize, int pid, int tid, int id,
                              uint32_t* puStatus) XTR_NOEXCEPT;

/* As xtr_fetch_pid_tid, then empties component buffer `id` when it is 98 or 99. */
XTR_API int xtr_fetch_pid_tid_clr(char* pBuf, uint32_t uSize, int pid, int tid, int id,
                                  uint32_t* puStatus) XTR_NOEXCEPT;

/* Prints component buffer 98 or 99 on standard output, one line per entry,
 * with raw seconds (option != 1) or local time (option 1).  Takes no lock and
 * does not arm.  Returns 0, or 2 for another id or an unattached process. */
XTR_API int xtr_dump_component_buffer(int id, int option) XTR_NOEXCEPT;

/* ---- Region, lock and event --------------------------------------------- */

/* Returns pxtr_hdr; does not arm. */
XTR_API xtr_hdr* xtr_get_hdr(void) XTR_NOEXCEPT;
/* 1 if this process found the segment already existing, else 0; does not arm. */
XTR_API int xtr_was_trace_running(void) XTR_NOEXCEPT;

/* Takes the buffer lock, waiting as long as needed (EINTR is retried).
 * Returns 0, or -1 with errno set (EINVAL when the process has not attached). */
XTR_API int xtr_lock_buf(void) XTR_NOEXCEPT;
/* Releases the buffer lock taken by xtr_lock_buf.  Returns 0 or -1 with errno. */
XTR_API int xtr_unlock_buf(void) XTR_NOEXCEPT;
/* Posts the event: wakes every process sleeping in xtrWaitEventSem. */
XTR_API int xtrPostEventSem(void) XTR_NOEXCEPT;
/* Resets the event, so that the next xtrWaitEventSem sleeps until a post. */
XTR_API int xtrResetEventSem(void) XTR_NOEXCEPT;
/* Sleeps until the event is posted; -1 with errno EINTR when interrupted. */
XTR_API int xtrWaitEventSem(void) XTR_NOEXCEPT;
/* The calling process's id. */
XTR_API int xtr_getpid(void) XTR_NOEXCEPT;
/* The calling thread's Linux thread id. */
XTR_API int xtr_gettid(void) XTR_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

#endif /* QUAVTRAC_H */
