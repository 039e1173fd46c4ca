/* Present in the directory of the stand-ins for <stdlib.h>, <string.h> and
 * <malloc.h>: pelkmemdebug.h, force-included ahead of the C library's
 * headers, looks for this file to tell that the directory is on the include
 * path, and stops the build with what to add when it is not. */
