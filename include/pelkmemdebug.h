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
 * PELKMEMDEBUG the header only declares the wrappers and changes nothing else.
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
/* A qualified call std::malloc(n) becomes std::pelkmemdebug_malloc(...) once
 * the macros below have rewritten the name; these declarations make it the
 * same traced call as the unqualified one. */
namespace std {
using ::pelkmemdebug_calloc;
using ::pelkmemdebug_free;
using ::pelkmemdebug_malloc;
using ::pelkmemdebug_realloc;
}  // namespace std
#endif

#undef malloc
#undef calloc
#undef realloc
#undef strdup
#undef free
#define malloc(size) pelkmemdebug_malloc((size), __FILE__, __LINE__)
#define calloc(number, size) pelkmemdebug_calloc((number), (size), __FILE__, __LINE__)
#define realloc(ptr, size) pelkmemdebug_realloc((ptr), (size), __FILE__, __LINE__)
#define strdup(str) pelkmemdebug_strdup((str), __FILE__, __LINE__)
#define free(ptr) pelkmemdebug_free((ptr), __FILE__, __LINE__)

#endif /* PELKMEMDEBUG */

#endif /* PELKMEMDEBUG_H */
