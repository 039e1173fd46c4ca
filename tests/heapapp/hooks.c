/* The heap hooks.  Drop-in build: the header's functions with the C
 * library's signatures, traced, naming this file and line 0.  Plain build:
 * the C library's own functions, which the preloaded interposer traces. */
#include <stdlib.h>

#include "wordfreq.h"

#if defined(PELKMEMDEBUG)
struct heap_hooks hooks = {pelkmemdebug_fn_malloc, pelkmemdebug_fn_realloc, pelkmemdebug_fn_free};
#else
struct heap_hooks hooks = {malloc, realloc, free};
#endif
const char* const hooks_file = __FILE__;
