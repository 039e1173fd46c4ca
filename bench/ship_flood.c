/* The writer of bench/ship_bench.py: traces N entries of about 70 bytes as
 * fast as the writer throttle lets it. */
#include <stdio.h>
#include <stdlib.h>

#include "quavtrac.h"

int main(int argc, char** argv) {
  const long n = argc > 1 ? atol(argv[1]) : 100000;
  for (long i = 0; i < n; ++i)
    xtr_trace("BENCH  T:entry %ld of the flood, %d us", i, (int)(i % 977));
  return 0;
}
