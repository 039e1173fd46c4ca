/* The LTTng-UST tracepoint of the benchmarks: the selected message's three
 * arguments as the fields of the event qtr_bench:request. */
#undef LTTNG_UST_TRACEPOINT_PROVIDER
#define LTTNG_UST_TRACEPOINT_PROVIDER qtr_bench

#undef LTTNG_UST_TRACEPOINT_INCLUDE
#define LTTNG_UST_TRACEPOINT_INCLUDE "peers/lttng_tp.h"

#if !defined(QTR_BENCH_LTTNG_TP_H) || defined(LTTNG_UST_TRACEPOINT_HEADER_MULTI_READ)
#define QTR_BENCH_LTTNG_TP_H

#include <lttng/tracepoint.h>

LTTNG_UST_TRACEPOINT_EVENT(qtr_bench, request,
                           LTTNG_UST_TP_ARGS(int, request_arg, int, micros_arg, const char*,
                                             from_arg),
                           LTTNG_UST_TP_FIELDS(lttng_ust_field_integer(int, request, request_arg)
                                                   lttng_ust_field_integer(int, micros, micros_arg)
                                                       lttng_ust_field_string(from, from_arg)))

#endif

#include <lttng/tracepoint-event.h>
