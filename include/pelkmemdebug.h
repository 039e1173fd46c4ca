/* pelkmemdebug.h: heap call tracing for programs that link libquavtrac.
 *
 * Declares the five wrappers pelkmemdebug_malloc, pelkmemdebug_calloc,
 * pelkmemdebug_realloc, pelkmemdebug_strdup and pelkmemdebug_free.  Each one
 * makes exactly the C library call it is named after and returns its result
 * and errno unchanged.  When heap tracing is on (the process has attached the
 * trace region and the region's traceMemCalls field is nonzero, read afresh on
 * every call) each also records "HEAPI__F:" messages before and after that
 * call, naming the caller's file and line.  The wrappers never arm the process
 * themselves: a process traces its heap calls from its first ordinary trace
 * call (or fetch) on.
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
 * heap tracing is off, make the C library call themselves; when it is on they
 * call the wrapper, which reads the switch again and traces.  An untraced heap
 * call made through them costs two loads and two tests more than the bare
 * call, instead of a call into the library.  The drop-in mode uses them.
 *
 * What the drop-in mode redirects, and what not:
 *   - The macros are function-like: only a name followed by "(" is replaced.
 *     A function pointer (`void (*f)(void *) = free;`) and a parenthesised
 *     name (`(free)(p)`) still reach the C library directly, untraced.
 *   - The header includes <stdlib.h> and <string.h> (and <malloc.h> with
 *     glibc) before it defines the macros, so those headers may be included
 *     again before or after it.  Other headers that declare or call functions
 *     of these names must come before it: include it last.
 *   - In C++, a qualified call std::malloc(n), std::calloc, std::realloc or
 *     std::free is traced like the unqualified one.
 *   - Only the translation units compiled with PELKMEMDEBUG are redirected;
 *     memory they obtain may be freed anywhere and the other way round.
 */
#ifndef PELKMEMDEBUG_H
#define PELKMEMDEBUG_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quavtrac.h"

#if defined(__cplusplus)
extern "C" {
#endif

/* malloc(size), traced as "-> malloc" and "<- malloc". */
XTR_API void *pelkmemdebug_malloc(size_t size, const char *file, int line) XTR_NOEXCEPT;

/* calloc(number, size), traced as "-> calloc" and "<- calloc". */
XTR_API void *pelkmemdebug_calloc(size_t number, size_t size, const char *file,
                                  int line) XTR_NOEXCEPT;

/* realloc(ptr, size), traced as a free of ptr and a malloc of size. */
XTR_API void *pelkmemdebug_realloc(void *ptr, size_t size, const char *file,
                                   int line) XTR_NOEXCEPT;

/* strdup(str), traced as "-> strdup" around a malloc of the copy. */
XTR_API char *pelkmemdebug_strdup(const char *str, const char *file, int line) XTR_NOEXCEPT;

/* free(ptr), traced as "-> free" and "<- free"; a null ptr is not traced. */
XTR_API void pelkmemdebug_free(void *ptr, const char *file, int line) XTR_NOEXCEPT;

#if defined(__cplusplus)
} /* extern "C" */
#endif

/* The switch, as the wrappers read it: the process has attached the region
 * and the region's traceMemCalls is nonzero. */
#if defined(__cplusplus)
#define PELKMEMDEBUG_FIELD_(h) \
  reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(h) + \
                                    offsetof(xtr_hdr, traceMemCalls))
#else
#define PELKMEMDEBUG_FIELD_(h) \
  ((const int32_t *)((const char *)(h) + offsetof(xtr_hdr, traceMemCalls)))
#endif

static inline int pelkmemdebug_tracing_on(void) XTR_NOEXCEPT {
  const xtr_hdr *h = __atomic_load_n(&pxtr_hdr, __ATOMIC_ACQUIRE);
  if (__builtin_expect(h == NULL, 0)) return 0;
  return __atomic_load_n(PELKMEMDEBUG_FIELD_(h), __ATOMIC_RELAXED) != 0;
}

#undef PELKMEMDEBUG_FIELD_

static inline void *pelkmemdebug_inline_malloc(size_t size, const char *file,
                                               int line) XTR_NOEXCEPT {
  if (__builtin_expect(pelkmemdebug_tracing_on(), 0)) return pelkmemdebug_malloc(size, file, line);
  return malloc(size);
}

static inline void *pelkmemdebug_inline_calloc(size_t number, size_t size, const char *file,
                                               int line) XTR_NOEXCEPT {
  if (__builtin_expect(pelkmemdebug_tracing_on(), 0))
    return pelkmemdebug_calloc(number, size, file, line);
  return calloc(number, size);
}

static inline void *pelkmemdebug_inline_realloc(void *ptr, size_t size, const char *file,
                                                int line) XTR_NOEXCEPT {
  if (__builtin_expect(pelkmemdebug_tracing_on(), 0))
    return pelkmemdebug_realloc(ptr, size, file, line);
  return realloc(ptr, size);
}

/* strdup is the C library's in C++ and wherever POSIX.1-2008 is visible (the
 * default of glibc); under a strict C standard, which hides it, the call goes
 * to the wrapper, which makes it. */
#if defined(__cplusplus)
#define PELKMEMDEBUG_HAVE_STRDUP_ 1
#elif defined(_POSIX_C_SOURCE)
#if _POSIX_C_SOURCE >= 200809L
#define PELKMEMDEBUG_HAVE_STRDUP_ 1
#endif
#endif

static inline char *pelkmemdebug_inline_strdup(const char *str, const char *file,
                                               int line) XTR_NOEXCEPT {
#if defined(PELKMEMDEBUG_HAVE_STRDUP_)
  if (__builtin_expect(!pelkmemdebug_tracing_on(), 1)) return strdup(str);
#endif
  return pelkmemdebug_strdup(str, file, line);
}

#undef PELKMEMDEBUG_HAVE_STRDUP_

static inline void pelkmemdebug_inline_free(void *ptr, const char *file, int line) XTR_NOEXCEPT {
  if (__builtin_expect(pelkmemdebug_tracing_on(), 0)) {
    pelkmemdebug_free(ptr, file, line);
    return;
  }
  free(ptr);
}

#if defined(PELKMEMDEBUG)

/* Every declaration of these names the program will see is made here, before
 * the macros exist; the include guards keep later inclusions inert. */
#if defined(__cplusplus)
#include <cstdlib>
#include <cstring>
#endif
#include <stdlib.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__cplusplus)
/* A qualified call std::malloc(n) becomes std::pelkmemdebug_inline_malloc(...) once
 * the macros below have rewritten the name; these declarations make it the
 * same traced call as the unqualified one. */
namespace std {
using ::pelkmemdebug_inline_calloc;
using ::pelkmemdebug_inline_free;
using ::pelkmemdebug_inline_malloc;
using ::pelkmemdebug_inline_realloc;
}  // namespace std
#endif

#undef malloc
#undef calloc
#undef realloc
#undef strdup
#undef free
#define malloc(size) pelkmemdebug_inline_malloc((size), __FILE__, __LINE__)
#define calloc(number, size) pelkmemdebug_inline_calloc((number), (size), __FILE__, __LINE__)
#define realloc(ptr, size) pelkmemdebug_inline_realloc((ptr), (size), __FILE__, __LINE__)
#define strdup(str) pelkmemdebug_inline_strdup((str), __FILE__, __LINE__)
#define free(ptr) pelkmemdebug_inline_free((ptr), __FILE__, __LINE__)

#endif /* PELKMEMDEBUG */

#endif /* PELKMEMDEBUG_H */
