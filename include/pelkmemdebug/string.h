/* <string.h> for programs built with the drop-in header force-included
 * (-DPELKMEMDEBUG -include pelkmemdebug.h) and this directory on the include
 * path: the C library's own <string.h>, read with the drop-in macros set aside,
 * so that its declarations of malloc, calloc, realloc, strdup and free are
 * not rewritten, wherever the program includes it.  A system header, as
 * the one it stands for (#include_next is an extension). */
#pragma GCC system_header
#pragma push_macro("malloc")
#pragma push_macro("calloc")
#pragma push_macro("realloc")
#pragma push_macro("strdup")
#pragma push_macro("free")
#undef malloc
#undef calloc
#undef realloc
#undef strdup
#undef free
#include_next <string.h>
#pragma pop_macro("malloc")
#pragma pop_macro("calloc")
#pragma pop_macro("realloc")
#pragma pop_macro("strdup")
#pragma pop_macro("free")
