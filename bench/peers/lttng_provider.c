/* The probes of qtr_bench:request, linked into the benchmark programs. */
#define LTTNG_UST_TRACEPOINT_CREATE_PROBES
#define LTTNG_UST_TRACEPOINT_DEFINE
#include "peers/lttng_tp.h"
