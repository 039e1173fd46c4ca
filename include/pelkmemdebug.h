/* pelkmemdebug.h: heap call tracing for programs that link libquavtrac.
 *
 * Declares the five wrappers pelkmemdebug_malloc, pelkmemdebug_calloc,
 * pelkmemdebug_realloc, pelkmemdebug_strdup and pelkmemdebug_free.  Each one
 * makes exactly the C library call it is named after and returns its result
 * and errno unchanged.  When heap tracing is on (the process has attached the
 * trace region and the region's traceMemCalls field is nonzero, read afresh on
 * every call) each also records "HEAPI__F:" messages before and after that
 * call, naming the caller's file and line.  A process whose environment holds
 * QUILM_TRACE_MEMCALLS (any value, even empty) arms at its first heap call if
 * nothing armed it before, so a program records its heap calls without any
 * trace call of its own:
 *
 *     QUILM_TRACE_MEMCALLS=1 ./prog
 *
 * The drop-in mode.  Compiled with -DPELKMEMDEBUG, this header also turns the
 * program's own calls
 *
 *     malloc(n)   calloc(k, n)   realloc(p, n)   strdup(s)   free(p)
 *
 * into calls of the wrappers with __FILE__ and __LINE__ of the call.  Without
 * PELKMEMDEBUG the header only declares the wrappers and the inline calls
 * below, and changes nothing else.
 *
 * The inline calls.  pelkmemdebug_inline_malloc, _calloc, _realloc, _strdup
 * and _free take the wrappers' arguments, read the switch in place and, when
 * heap tracing is off, make the C library call themselves; when it is on, or
 * the process has not attached the region yet, they call the wrapper.  An
 * untraced heap call made through them costs two loads and two tests more
 * than the bare call.  The drop-in mode uses them, for free and realloc only
 * in C++ and with compilers other than GCC 12 or later (see "The releasing
 * calls" below).
 *
 * Function pointers.  A name not followed by "(" is not rewritten, so
 * `hooks.alloc = malloc;` still takes the C library's own function.  Take
 * pelkmemdebug_fn_malloc, _calloc, _realloc, _strdup or _free instead: they
 * have the C library's signatures and are traced, with the source file of the
 * translation unit that took the pointer (__BASE_FILE__) and line number 0:
 *
 *     hooks.alloc = pelkmemdebug_fn_malloc;  hooks.release = pelkmemdebug_fn_free;
 *
 * For an unmodified program, or one whose libraries allocate for it, preload
 * the interposer libquavtrac-heap.so instead (docs/heap-tracing.md).
 *
 * Including it.  In C the header includes no C library header ahead of the
 * program's feature-test macros: it declares the five C library functions it
 * calls itself (with <stddef.h>, the compiler's, for size_t), and it does not
 * include quavtrac.h.  In C++, where the compiler defines _GNU_SOURCE itself,
 * it includes <cstdlib> and <cstring>.  The drop-in macros would rewrite the
 * C library's own declarations of these names, so in C:
 *   - included after some C library header (the usual place: last), the
 *     header reads <stdlib.h>, <string.h> and <malloc.h> itself before it
 *     defines its macros, and they may be included again anywhere;
 *   - force-included ahead of everything (-DPELKMEMDEBUG -include
 *     pelkmemdebug.h), it reads none, and the program's own later includes
 *     of those three headers need the directory include/pelkmemdebug on the
 *     include path (-I/usr/include/pelkmemdebug), whose headers of the same
 *     names read the C library's with the macros set aside; without it the
 *     header stops the build with an #error that says so (pkg-config
 *     --cflags pelkmemdebug and the CMake target quavtrac::pelkmemdebug give
 *     all three flags);
 *   - other headers that declare or call functions of these names (a member
 *     called free, say) must come before the macros, or be included where
 *     PELKMEMDEBUG is not defined.
 *   - In C++, a qualified call std::malloc(n), std::calloc, std::realloc or
 *     std::free is traced like the unqualified one.
 *   - Only the translation units compiled with PELKMEMDEBUG are redirected;
 *     memory they obtain may be freed anywhere and the other way round.
 *
 * Compiler checks.  The allocating calls carry the malloc and alloc_size
 * attributes, so that _FORTIFY_SOURCE checks the blocks they return at the
 * user's line as it checks the C library's (with clang and _FORTIFY_SOURCE
 * the drop-in calls go to the wrappers directly for that, see below), and
 * the exported allocating wrappers name free and realloc as their
 * deallocators (GCC 11 and later), for -Wmismatched-dealloc and
 * -Wuse-after-free on code that calls them by name.
 *
 * A use of a block after a drop-in free(p) or a successful drop-in
 * realloc(p, n) is reported by GCC's -Wuse-after-free (GCC 12 and later, in
 * C) at the user's line, as after the C library's own calls, and correct
 * code draws no report: the old block of a failed realloc may be used and
 * freed, and blocks of strndup, realpath and the other allocators that name
 * free may be freed.  In C++, and with other compilers, the drop-in free and
 * realloc are inline calls that the check does not see through; build
 * without PELKMEMDEBUG for it there (see "The releasing calls" below).
 *
 * The header compiles as C89 (-std=c89 -pedantic) and as C++, and clean
 * under clang's -Weverything (in C++ with -Wno-c++98-compat, which no C++20
 * code passes).  It uses the GCC and clang builtins __atomic_load_n and
 * __builtin_expect, and in C with GCC 12 or later a thread-local variable
 * and asm labels.
 */
#ifndef PELKMEMDEBUG_H
#define PELKMEMDEBUG_H

/* Force-included ahead of the C library's headers, the drop-in mode needs the
 * stand-ins of include/pelkmemdebug for the program's own later includes of
 * <stdlib.h>, <string.h> and <malloc.h>: without them the first of these
 * fails to parse, far from the cause. */
#if defined(PELKMEMDEBUG) && !defined(_FEATURES_H) && defined(__has_include)
#if !__has_include(<pelkmemdebug-stand-ins.h>)
#error \
    "pelkmemdebug.h is force-included without its directory on the include path: add -I<includedir>/pelkmemdebug (pkg-config --cflags pelkmemdebug gives it, as does the CMake target quavtrac::pelkmemdebug)"
#endif
#endif

#if defined(__cplusplus)
#include <cstddef>
#include <cstdlib>
#include <cstring>
#define PELKMEMDEBUG_NOEXCEPT_ noexcept
#else
#include <stddef.h>
#define PELKMEMDEBUG_NOEXCEPT_
#endif

/* The header's own calls, inline. */
#if defined(__cplusplus)
#define PELKMEMDEBUG_INLINE_ inline
#else
#define PELKMEMDEBUG_INLINE_ __inline__
#endif

#if defined(QUAVTRAC_BUILDING)
#define PELKMEMDEBUG_API_ __attribute__((visibility("default")))
#else
#define PELKMEMDEBUG_API_
#endif

/* The attributes of the allocating calls. */
#if defined(__GNUC__)
#define PELKMEMDEBUG_ALLOC_(n) __attribute__((__malloc__, __alloc_size__(n)))
#define PELKMEMDEBUG_ALLOC2_(n, m) __attribute__((__malloc__, __alloc_size__(n, m)))
#define PELKMEMDEBUG_RESIZE_(n) __attribute__((__alloc_size__(n)))
#define PELKMEMDEBUG_STRDUP_ __attribute__((__malloc__, __nonnull__(1)))
#define PELKMEMDEBUG_LIKELY_(e) __builtin_expect(!!(e), 1)
#else
#define PELKMEMDEBUG_ALLOC_(n)
#define PELKMEMDEBUG_ALLOC2_(n, m)
#define PELKMEMDEBUG_RESIZE_(n)
#define PELKMEMDEBUG_STRDUP_
#define PELKMEMDEBUG_LIKELY_(e) (e)
#endif
/* Which calls release what the exported allocating calls return (GCC 11 and
 * later, which takes no inline function for either side). */
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 11
#define PELKMEMDEBUG_FREED_BY_ __attribute__((__malloc__(free, 1), __malloc__(realloc, 1)))
#else
#define PELKMEMDEBUG_FREED_BY_
#endif

#if defined(__cplusplus)
extern "C" {
#else
/* The C library's own, as it declares them, declared again when one of its
 * headers came first. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wredundant-decls"
#endif
extern void* malloc(size_t size);
extern void* calloc(size_t number, size_t size);
extern void* realloc(void* ptr, size_t size);
extern char* strdup(const char* str);
extern void free(void* ptr);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#endif

/* The attached trace region (quavtrac.h declares it with its layout). */
struct xtr_hdr;
extern PELKMEMDEBUG_API_ struct xtr_hdr* pxtr_hdr;

/* free(ptr), traced as "-> free" and "<- free"; a null ptr is not traced. */
PELKMEMDEBUG_API_ void pelkmemdebug_free(void* ptr, const char* file,
                                         int line) PELKMEMDEBUG_NOEXCEPT_;

/* realloc(ptr, size), traced as a free of ptr and a malloc of size. */
PELKMEMDEBUG_API_ void* pelkmemdebug_realloc(void* ptr, size_t size, const char* file,
                                             int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_RESIZE_(2);

#if defined(__cplusplus)
} /* extern "C" */
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* malloc(size), traced as "-> malloc" and "<- malloc". */
PELKMEMDEBUG_API_ void* pelkmemdebug_malloc(size_t size, const char* file,
                                            int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC_(1) PELKMEMDEBUG_FREED_BY_;

/* calloc(number, size), traced as "-> calloc" and "<- calloc". */
PELKMEMDEBUG_API_ void* pelkmemdebug_calloc(size_t number, size_t size, const char* file,
                                            int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC2_(1, 2) PELKMEMDEBUG_FREED_BY_;

/* strdup(str), traced as "-> strdup" around a malloc of the copy. */
PELKMEMDEBUG_API_ char* pelkmemdebug_strdup(const char* str, const char* file, int line)
    PELKMEMDEBUG_NOEXCEPT_ PELKMEMDEBUG_STRDUP_ PELKMEMDEBUG_FREED_BY_;

#if defined(__cplusplus)
} /* extern "C" */
#endif

/* In C with GCC 12 or later the drop-in mode renames free and realloc for
 * the compiler's release checks (see "The releasing calls" below): the
 * header's own calls reach the C library's under other names. */
#if defined(PELKMEMDEBUG) && !defined(__cplusplus) && defined(__GNUC__) && !defined(__clang__) && \
    __GNUC__ >= 12 && !defined(PELKMEMDEBUG_INLINE_RELEASE)
#define PELKMEMDEBUG_CHECKED_RELEASE_ 1
extern void pelkmemdebug_libc_free_(void* ptr) __asm__("free") __attribute__((__noplt__));
extern void* pelkmemdebug_libc_realloc_(void* ptr, size_t size) __asm__("realloc")
    __attribute__((__noplt__));
#define PELKMEMDEBUG_LIBC_FREE_ pelkmemdebug_libc_free_
#define PELKMEMDEBUG_LIBC_REALLOC_ pelkmemdebug_libc_realloc_
#else
#define PELKMEMDEBUG_LIBC_FREE_ free
#define PELKMEMDEBUG_LIBC_REALLOC_ realloc
#endif

/* The switch, as the wrappers read it: nonzero when the region is attached
 * and its traceMemCalls (the 32-bit word at offset 60) is nonzero, and also
 * before the region is attached, when the wrapper decides. */
#define PELKMEMDEBUG_SWITCH_AT_ 60
#if defined(__cplusplus)
#define PELKMEMDEBUG_CAST_(type, e) static_cast<type>(e)
#define PELKMEMDEBUG_NULL_ nullptr
#else
#define PELKMEMDEBUG_CAST_(type, e) ((type)(e))
#define PELKMEMDEBUG_NULL_ NULL
#endif
static PELKMEMDEBUG_INLINE_ int pelkmemdebug_tracing_on(void) PELKMEMDEBUG_NOEXCEPT_ {
  const void* h = __atomic_load_n(&pxtr_hdr, __ATOMIC_ACQUIRE);
  const void* word;
  if (h == PELKMEMDEBUG_NULL_) return 1;
  word = PELKMEMDEBUG_CAST_(const char*, h) + PELKMEMDEBUG_SWITCH_AT_;
  return __atomic_load_n(PELKMEMDEBUG_CAST_(const int*, word), __ATOMIC_RELAXED) != 0;
}

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_malloc(size_t size, const char* file,
                                                             int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC_(1);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_malloc(size_t size, const char* file,
                                                             int line) PELKMEMDEBUG_NOEXCEPT_ {
  if (PELKMEMDEBUG_LIKELY_(!pelkmemdebug_tracing_on())) return malloc(size);
  return pelkmemdebug_malloc(size, file, line);
}

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_calloc(size_t number, size_t size,
                                                             const char* file,
                                                             int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC2_(1, 2);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_calloc(size_t number, size_t size,
                                                             const char* file,
                                                             int line) PELKMEMDEBUG_NOEXCEPT_ {
  if (PELKMEMDEBUG_LIKELY_(!pelkmemdebug_tracing_on())) return calloc(number, size);
  return pelkmemdebug_calloc(number, size, file, line);
}

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_realloc(void* ptr, size_t size,
                                                              const char* file,
                                                              int line) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_RESIZE_(2);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_inline_realloc(void* ptr, size_t size,
                                                              const char* file,
                                                              int line) PELKMEMDEBUG_NOEXCEPT_ {
  if (PELKMEMDEBUG_LIKELY_(!pelkmemdebug_tracing_on()))
    return PELKMEMDEBUG_LIBC_REALLOC_(ptr, size);
  return pelkmemdebug_realloc(ptr, size, file, line);
}

static PELKMEMDEBUG_INLINE_ char* pelkmemdebug_inline_strdup(
    const char* str, const char* file, int line) PELKMEMDEBUG_NOEXCEPT_ PELKMEMDEBUG_STRDUP_;
static PELKMEMDEBUG_INLINE_ char* pelkmemdebug_inline_strdup(const char* str, const char* file,
                                                             int line) PELKMEMDEBUG_NOEXCEPT_ {
  if (PELKMEMDEBUG_LIKELY_(!pelkmemdebug_tracing_on())) return strdup(str);
  return pelkmemdebug_strdup(str, file, line);
}

static PELKMEMDEBUG_INLINE_ void pelkmemdebug_inline_free(void* ptr, const char* file,
                                                          int line) PELKMEMDEBUG_NOEXCEPT_ {
  if (PELKMEMDEBUG_LIKELY_(!pelkmemdebug_tracing_on())) {
    PELKMEMDEBUG_LIBC_FREE_(ptr);
    return;
  }
  pelkmemdebug_free(ptr, file, line);
}

/* The C library's signatures, for function pointers. */
#if defined(__GNUC__)
#define PELKMEMDEBUG_FILE_ __BASE_FILE__
#else
#define PELKMEMDEBUG_FILE_ __FILE__
#endif

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_malloc(size_t size) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC_(1);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_malloc(size_t size) PELKMEMDEBUG_NOEXCEPT_ {
  return pelkmemdebug_inline_malloc(size, PELKMEMDEBUG_FILE_, 0);
}

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_calloc(size_t number,
                                                         size_t size) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_ALLOC2_(1, 2);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_calloc(size_t number,
                                                         size_t size) PELKMEMDEBUG_NOEXCEPT_ {
  return pelkmemdebug_inline_calloc(number, size, PELKMEMDEBUG_FILE_, 0);
}

static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_realloc(void* ptr,
                                                          size_t size) PELKMEMDEBUG_NOEXCEPT_
    PELKMEMDEBUG_RESIZE_(2);
static PELKMEMDEBUG_INLINE_ void* pelkmemdebug_fn_realloc(void* ptr,
                                                          size_t size) PELKMEMDEBUG_NOEXCEPT_ {
  return pelkmemdebug_inline_realloc(ptr, size, PELKMEMDEBUG_FILE_, 0);
}

static PELKMEMDEBUG_INLINE_ char* pelkmemdebug_fn_strdup(const char* str)
    PELKMEMDEBUG_NOEXCEPT_ PELKMEMDEBUG_STRDUP_;
static PELKMEMDEBUG_INLINE_ char* pelkmemdebug_fn_strdup(const char* str) PELKMEMDEBUG_NOEXCEPT_ {
  return pelkmemdebug_inline_strdup(str, PELKMEMDEBUG_FILE_, 0);
}

static PELKMEMDEBUG_INLINE_ void pelkmemdebug_fn_free(void* ptr) PELKMEMDEBUG_NOEXCEPT_ {
  pelkmemdebug_inline_free(ptr, PELKMEMDEBUG_FILE_, 0);
}

#if defined(PELKMEMDEBUG)

/* The C library's own declarations of these names must be read before the
 * macros exist.  Once a C library header has fixed the feature-test macros
 * (features.h has been read), including them here changes nothing else;
 * before that, in a header force-included ahead of the program's own
 * defines, they are left to the program, read through the include/pelkmemdebug
 * directory, whose <stdlib.h>, <string.h> and <malloc.h> set the macros aside. */
#if !defined(__cplusplus) && defined(_FEATURES_H)
#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#if defined(__cplusplus)
/* A qualified call std::malloc(n) becomes std::pelkmemdebug_inline_malloc(...) once
 * the macros below have rewritten the name; these declarations make it the
 * same traced call as the unqualified one. */
namespace std {
using ::pelkmemdebug_calloc;
using ::pelkmemdebug_free;
using ::pelkmemdebug_inline_calloc;
using ::pelkmemdebug_inline_free;
using ::pelkmemdebug_inline_malloc;
using ::pelkmemdebug_inline_realloc;
using ::pelkmemdebug_malloc;
using ::pelkmemdebug_realloc;
}  // namespace std
#endif

#undef malloc
#undef calloc
#undef realloc
#undef strdup
#undef free
/* Clang's fortify sees the size of a block only from a call of a function
 * that carries alloc_size, not through the two branches of an inlined one:
 * with clang and _FORTIFY_SOURCE the calls go to the wrappers directly, one
 * call into the library each. */
#if defined(__clang__) && defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
#define PELKMEMDEBUG_CALL_(name) pelkmemdebug_##name
#else
#define PELKMEMDEBUG_CALL_(name) pelkmemdebug_inline_##name
#endif
#define malloc(size) PELKMEMDEBUG_CALL_(malloc)((size), __FILE__, __LINE__)
#define calloc(number, size) PELKMEMDEBUG_CALL_(calloc)((number), (size), __FILE__, __LINE__)
#define strdup(str) PELKMEMDEBUG_CALL_(strdup)((str), __FILE__, __LINE__)

/* The releasing calls, checked.  GCC 12's -Wuse-after-free reports a use of
 * a block only after a call of free or realloc that every path to the use
 * passes through, and spares correct code (the old block of a failed
 * realloc, blocks of strndup and the other allocators that name free) only
 * after the C library's own: a deallocator of our own is a real call more,
 * is taken for a mismatch with those blocks, and draws a report on every use
 * of a failed realloc's old block.  So in C with GCC 12 or later a drop-in
 * free(p) and realloc(p, n) stay the C library's calls to the compiler,
 * renamed (an asm label) to the two functions below, one of each per linked
 * object (weak, hidden), which either jump to the C library or call the
 * wrapper.
 *
 * The drop-in call reads the switch; while heap tracing is on (or the
 * region is not attached yet) it passes what the renamed call needs as a
 * thread-local pointer to a constant site record: its file and line and the
 * wrappers.  It sets it before its arguments are evaluated, then makes the
 * renamed call and puts the site back as it found it, so a drop-in call
 * inside the arguments (free(pop()) with a pop that frees) records its own
 * site and leaves the outer call its own, and so does a signal handler's
 * drop-in release between the two.  A call that does not come from a
 * drop-in call (free or realloc taken as a pointer, (free)(p)) finds no site
 * and stays the untraced C library call; made inside a drop-in release's
 * arguments, it is traced at that release's line.
 *
 * The two functions refer to the C library alone: only the drop-in calls
 * and their site records refer to the library, so
 * a file that makes no heap call links without it (a build system's test
 * programs compiled with the header force-included).  A free or realloc of
 * a pointer known to be null is left to the inline call: GCC drops
 * free(NULL) and turns realloc(NULL, n) into malloc(n).  Compiled with
 * PELKMEMDEBUG_INLINE_RELEASE, free and realloc are the inline calls, as in
 * C++, and the compiler does not see their releases. */
#if defined(PELKMEMDEBUG_CHECKED_RELEASE_)
struct pelkmemdebug_site_ {
  const char* file;
  int line;
  void (*release)(void* ptr, const char* file, int line);
  void* (*resize)(void* ptr, size_t size, const char* file, int line);
};
__attribute__((
    weak, visibility("hidden"),
    tls_model("initial-exec"))) __thread const struct pelkmemdebug_site_* pelkmemdebug_at_;

/* Nonzero when the region is attached and heap tracing is off: the one case
 * that goes straight to the C library, laid out as the path to it. */
static __inline__ int pelkmemdebug_off_(void) {
  const void* h = __atomic_load_n(&pxtr_hdr, __ATOMIC_ACQUIRE);
  return __builtin_expect(h != PELKMEMDEBUG_NULL_, 1) &&
         __builtin_expect(__atomic_load_n((const int*)((const char*)h + PELKMEMDEBUG_SWITCH_AT_),
                                          __ATOMIC_RELAXED) == 0,
                          1);
}

/* The renaming: declared again, knowingly. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wredundant-decls"
extern void free(void* ptr) __asm__("pelkmemdebug_checked_free_");
extern void* realloc(void* ptr, size_t size) __asm__("pelkmemdebug_checked_realloc_");
#pragma GCC diagnostic pop

__attribute__((weak, visibility("hidden"), used)) void pelkmemdebug_checked_free_(
    void* ptr) __asm__("pelkmemdebug_checked_free_");
__attribute__((weak, visibility("hidden"), used)) void pelkmemdebug_checked_free_(void* ptr) {
  const struct pelkmemdebug_site_* at = pelkmemdebug_at_;
  if (__builtin_expect(at == PELKMEMDEBUG_NULL_, 1)) {
    pelkmemdebug_libc_free_(ptr);
    return;
  }
  at->release(ptr, at->file, at->line);
}

__attribute__((weak, visibility("hidden"), used)) void* pelkmemdebug_checked_realloc_(
    void* ptr, size_t size) __asm__("pelkmemdebug_checked_realloc_");
__attribute__((weak, visibility("hidden"), used)) void* pelkmemdebug_checked_realloc_(void* ptr,
                                                                                      size_t size) {
  const struct pelkmemdebug_site_* at = pelkmemdebug_at_;
  if (__builtin_expect(at == PELKMEMDEBUG_NULL_, 1)) return pelkmemdebug_libc_realloc_(ptr, size);
  return at->resize(ptr, size, at->file, at->line);
}

/* The site of one call: none while heap tracing is off (the switch is read
 * here, where the call is made), so that the renamed call jumps to the C
 * library at once.  Set so that the compiler neither drops nor moves it: the
 * empty asm reads and may change it, as the renamed call does.  `up` keeps
 * the site found.  The names of free's and realloc's locals differ, so that
 * free(realloc(p, 0)) shadows none (-Wshadow). */
#define PELKMEMDEBUG_SET_(here, up)                                                     \
  static const struct pelkmemdebug_site_ here = {__FILE__, __LINE__, pelkmemdebug_free, \
                                                 pelkmemdebug_realloc};                 \
  const struct pelkmemdebug_site_* up = pelkmemdebug_at_;                               \
  pelkmemdebug_at_ = pelkmemdebug_off_() ? PELKMEMDEBUG_NULL_ : &here;                  \
  __asm__ __volatile__("" : "+m"(pelkmemdebug_at_))
/* The site found, put back so that the compiler keeps it: to the compiler the
 * renamed call of an enclosing drop-in call does not read it. */
#define PELKMEMDEBUG_PUT_BACK_(up) \
  pelkmemdebug_at_ = (up);         \
  __asm__ __volatile__("" : "+m"(pelkmemdebug_at_))
/* A null pointer written out, or one the optimiser finds (after inlining, a
 * variable known to be null).  It is compared with the result of a function,
 * so that a pointer declared nonnull draws no -Wnonnull-compare. */
static __inline__ __attribute__((__const__)) void* pelkmemdebug_null_(void) {
  return PELKMEMDEBUG_NULL_;
}
#define PELKMEMDEBUG_KNOWN_NULL_(ptr)                                                    \
  ((__builtin_constant_p(ptr) || __builtin_constant_p((ptr) == pelkmemdebug_null_())) && \
   (ptr) == pelkmemdebug_null_())
#define free(ptr)                                                      \
  (PELKMEMDEBUG_KNOWN_NULL_(ptr) ? (void)0 : __extension__({           \
    PELKMEMDEBUG_SET_(pelkmemdebug_free_site_, pelkmemdebug_free_up_); \
    free(ptr);                                                         \
    PELKMEMDEBUG_PUT_BACK_(pelkmemdebug_free_up_);                     \
  }))
#define realloc(ptr, size)                                                          \
  (PELKMEMDEBUG_KNOWN_NULL_(ptr)                                                    \
       ? pelkmemdebug_inline_realloc(0, (size), __FILE__, __LINE__)                 \
       : __extension__({                                                            \
           void* pelkmemdebug_new_;                                                 \
           PELKMEMDEBUG_SET_(pelkmemdebug_realloc_site_, pelkmemdebug_realloc_up_); \
           pelkmemdebug_new_ = realloc((ptr), (size));                              \
           PELKMEMDEBUG_PUT_BACK_(pelkmemdebug_realloc_up_);                        \
           pelkmemdebug_new_;                                                       \
         }))
#else
#define realloc(ptr, size) PELKMEMDEBUG_CALL_(realloc)((ptr), (size), __FILE__, __LINE__)
#define free(ptr) PELKMEMDEBUG_CALL_(free)((ptr), __FILE__, __LINE__)
#endif

#endif /* PELKMEMDEBUG */

#endif /* PELKMEMDEBUG_H */
