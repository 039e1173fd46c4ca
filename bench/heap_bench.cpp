// The heap wrappers with heap tracing off (the region attached, its
// traceMemCalls 0) against the bare C library calls they pass on: as a program
// built with the drop-in header calls them (the header's inline calls, which
// read the switch in place), the same loops in C, whose drop-in free and
// realloc with GCC 12 are the checked ones (heap_loops.c), and as exported
// functions called directly.  With
// heap tracing on, a traced malloc and a traced realloc against one selected
// trace call.  And the interposer, libquavtrac-heap.so: its malloc and free,
// loaded into this process and called through pointers, against the C
// library's own called through pointers in the same loop, off and on, and
// against a null interposer whose calls only jump to the C library's: the
// cost of interposing itself, which no switch test can go below.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "heap_loops.h"
#include "pelkmemdebug.h"
#include "quavtrac.h"
#include "ratio_reporter.hpp"
#include "tune.hpp"

namespace qtr_bench {
namespace {

constexpr const char* kText = "a line of text to copy";

struct Bare {
  static void* malloc_(std::size_t n) { return std::malloc(n); }
  static void* calloc_(std::size_t k, std::size_t n) { return std::calloc(k, n); }
  static void* realloc_(void* p, std::size_t n) { return std::realloc(p, n); }
  static char* strdup_(const char* s) { return ::strdup(s); }
  static void free_(void* p) { std::free(p); }
};

struct Wrapped {
  static void* malloc_(std::size_t n) { return pelkmemdebug_malloc(n, __FILE__, __LINE__); }
  static void* calloc_(std::size_t k, std::size_t n) {
    return pelkmemdebug_calloc(k, n, __FILE__, __LINE__);
  }
  static void* realloc_(void* p, std::size_t n) {
    return pelkmemdebug_realloc(p, n, __FILE__, __LINE__);
  }
  static char* strdup_(const char* s) { return pelkmemdebug_strdup(s, __FILE__, __LINE__); }
  static void free_(void* p) { pelkmemdebug_free(p, __FILE__, __LINE__); }
};

// What the drop-in macros expand to.
struct DropIn {
  static void* malloc_(std::size_t n) { return pelkmemdebug_inline_malloc(n, __FILE__, __LINE__); }
  static void* calloc_(std::size_t k, std::size_t n) {
    return pelkmemdebug_inline_calloc(k, n, __FILE__, __LINE__);
  }
  static void* realloc_(void* p, std::size_t n) {
    return pelkmemdebug_inline_realloc(p, n, __FILE__, __LINE__);
  }
  static char* strdup_(const char* s) { return pelkmemdebug_inline_strdup(s, __FILE__, __LINE__); }
  static void free_(void* p) { pelkmemdebug_inline_free(p, __FILE__, __LINE__); }
};

template <class H>
void BM_MallocFree(benchmark::State& state) {
  std::size_t n = 64;
  for (auto _ : state) {
    void* p = H::malloc_(n);
    benchmark::DoNotOptimize(p);
    H::free_(p);
    n ^= 32;  // 64, 96, 64, ...
  }
}

template <class H>
void BM_CallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = H::calloc_(4, 16);
    benchmark::DoNotOptimize(p);
    H::free_(p);
  }
}

template <class H>
void BM_Realloc(benchmark::State& state) {
  void* p = H::malloc_(64);
  std::size_t n = 64;
  for (auto _ : state) {
    n ^= 192;  // 128, 64, 128, ...: the block moves between two size classes
    p = H::realloc_(p, n);
    benchmark::DoNotOptimize(p);
  }
  H::free_(p);
}

template <class H>
void BM_StrdupFree(benchmark::State& state) {
  for (auto _ : state) {
    char* p = H::strdup_(kText);
    benchmark::DoNotOptimize(p);
    H::free_(p);
  }
}

// The same loops in C, bare and built with the drop-in header, whose free
// and realloc with GCC 12 are the renamed C library calls; 1000 calls a round.
constexpr long kLoopCalls = 1000;

struct BareC {
  static void malloc_free() { qtr_bare_malloc_free(kLoopCalls); }
  static void* realloc_(void* p) { return qtr_bare_realloc(p, kLoopCalls); }
};

struct DropInC {
  static void malloc_free() { qtr_dropin_malloc_free(kLoopCalls); }
  static void* realloc_(void* p) { return qtr_dropin_realloc(p, kLoopCalls); }
};

struct InlineC {
  static void malloc_free() { qtr_inline_malloc_free(kLoopCalls); }
  static void* realloc_(void* p) { return qtr_inline_realloc(p, kLoopCalls); }
};

template <class C>
void BM_CMallocFree(benchmark::State& state) {
  for (auto _ : state) C::malloc_free();
}

template <class C>
void BM_CRealloc(benchmark::State& state) {
  void* p = std::malloc(64);
  for (auto _ : state) p = C::realloc_(p);
  std::free(p);
}

// Heap tracing on for the life of the object (the region is attached: the
// bench armed at its start).
class TracingOn {
 public:
  TracingOn() noexcept { set(1); }
  ~TracingOn() { set(0); }
  TracingOn(const TracingOn&) = delete;
  TracingOn& operator=(const TracingOn&) = delete;

  static void set(int v) noexcept {
    if (xtr_get_hdr() != nullptr)
      __atomic_store_n(&xtr_get_hdr()->traceMemCalls, v, __ATOMIC_RELAXED);
  }
};

// A traced malloc, its block released by the bare free.
void BM_TracedMalloc(benchmark::State& state) {
  const TracingOn on;
  for (auto _ : state) {
    void* p = pelkmemdebug_inline_malloc(64, __FILE__, __LINE__);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

// A traced realloc, between two size classes.
void BM_TracedRealloc(benchmark::State& state) {
  void* p = std::malloc(64);
  std::size_t n = 64;
  {
    const TracingOn on;
    for (auto _ : state) {
      n ^= 192;
      p = pelkmemdebug_inline_realloc(p, n, __FILE__, __LINE__);
      benchmark::DoNotOptimize(p);
    }
  }
  std::free(p);
}

// The selected trace call these are measured against.
void BM_OneTraceCall(benchmark::State& state) {
  std::uint64_t i = 0;
  for (auto _ : state) {
    const Args& a = args_for(i++);
    xtr_trace(kSelectedFormat, a.request, a.micros, a.from);
  }
}

// The interposer's malloc and free, or the C library's, through pointers.
struct HeapPair {
  void* (*alloc)(std::size_t) = nullptr;
  void (*release)(void*) = nullptr;
};

HeapPair load_pair(const char* path) {
  HeapPair p;
  void* lib = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return p;
  p.alloc = reinterpret_cast<void* (*)(std::size_t)>(::dlsym(lib, "malloc"));
  p.release = reinterpret_cast<void (*)(void*)>(::dlsym(lib, "free"));
  return p;
}

const HeapPair& interposer() {
  static const HeapPair pair = load_pair(QTR_HEAP_PRELOAD_PATH);
  return pair;
}

// Interposing alone: a malloc and a free that only jump to the C library's.
const HeapPair& null_interposer() {
  static const HeapPair pair = load_pair(QTR_HEAP_NULL_PRELOAD_PATH);
  return pair;
}

const HeapPair& libc_pair() {
  static const HeapPair pair{&::malloc, &::free};
  return pair;
}

template <const HeapPair& (*Pair)(), bool Traced>
void BM_HeapThrough(benchmark::State& state) {
  const HeapPair& h = Pair();
  if (h.alloc == nullptr || h.release == nullptr) {
    state.SkipWithError("the interposer could not be loaded");
    return;
  }
  if (Traced) TracingOn::set(1);
  std::size_t n = 64;
  for (auto _ : state) {
    void* p = h.alloc(n);
    benchmark::DoNotOptimize(p);
    h.release(p);
    n ^= 32;
  }
  if (Traced) TracingOn::set(0);
}

BENCHMARK_TEMPLATE(BM_MallocFree, Bare)->Apply(tune);
BENCHMARK_TEMPLATE(BM_MallocFree, DropIn)->Apply(tune);
BENCHMARK_TEMPLATE(BM_MallocFree, Wrapped)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CallocFree, Bare)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CallocFree, DropIn)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CallocFree, Wrapped)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Realloc, Bare)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Realloc, DropIn)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Realloc, Wrapped)->Apply(tune);
BENCHMARK_TEMPLATE(BM_StrdupFree, Bare)->Apply(tune);
BENCHMARK_TEMPLATE(BM_StrdupFree, DropIn)->Apply(tune);
BENCHMARK_TEMPLATE(BM_StrdupFree, Wrapped)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CMallocFree, BareC)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CMallocFree, DropInC)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CRealloc, BareC)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CRealloc, DropInC)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CMallocFree, InlineC)->Apply(tune);
BENCHMARK_TEMPLATE(BM_CRealloc, InlineC)->Apply(tune);
BENCHMARK(BM_OneTraceCall)->Apply(tune);
BENCHMARK(BM_TracedMalloc)->Apply(tune);
BENCHMARK(BM_TracedRealloc)->Apply(tune);
BENCHMARK_TEMPLATE(BM_HeapThrough, libc_pair, false)->Apply(tune);
BENCHMARK_TEMPLATE(BM_HeapThrough, null_interposer, false)->Apply(tune);
BENCHMARK_TEMPLATE(BM_HeapThrough, interposer, false)->Apply(tune);
BENCHMARK_TEMPLATE(BM_HeapThrough, interposer, true)->Apply(tune);

// The target (1.02 of the bare calls with tracing off) is judged on the
// drop-in calls, which are what a program built with the header makes; the exported functions,
// called directly, are shown beside them (bench/README.md says what limits them).
[[maybe_unused]] const bool rows_added =
    add_row({40, "heap drop-in, tracing off: malloc + free / bare", "BM_MallocFree<DropIn>",
             "BM_MallocFree<Bare>", 1.0, Kind::Cost, 1.02}) &&
    add_row({41, "heap drop-in, tracing off: calloc + free / bare", "BM_CallocFree<DropIn>",
             "BM_CallocFree<Bare>", 1.0, Kind::Cost, 1.02}) &&
    add_row({42, "heap drop-in, tracing off: realloc / bare", "BM_Realloc<DropIn>",
             "BM_Realloc<Bare>", 1.0, Kind::Cost, 1.02}) &&
    add_row({43, "heap drop-in, tracing off: strdup + free / bare", "BM_StrdupFree<DropIn>",
             "BM_StrdupFree<Bare>", 1.0, Kind::Cost, 1.02}) &&
    add_row({43, "heap drop-in in C, tracing off: malloc + free / bare (checked free)",
             "BM_CMallocFree<DropInC>", "BM_CMallocFree<BareC>", 1.0, Kind::Cost, 1.02}) &&
    add_row({43, "heap drop-in in C, tracing off: realloc / bare (checked realloc)",
             "BM_CRealloc<DropInC>", "BM_CRealloc<BareC>", 1.0, Kind::Cost, 1.02}) &&
    add_row({43, "heap drop-in in C, inline releases, off: malloc + free / bare",
             "BM_CMallocFree<InlineC>", "BM_CMallocFree<BareC>", 1.0, Kind::Cost, 0.0}) &&
    add_row({43, "heap drop-in in C, off: checked free / inline free (malloc + free)",
             "BM_CMallocFree<DropInC>", "BM_CMallocFree<InlineC>", 1.0, Kind::Cost, 0.0}) &&
    add_row({44, "heap wrapper called directly, off: malloc + free / bare",
             "BM_MallocFree<Wrapped>", "BM_MallocFree<Bare>", 1.0, Kind::Cost, 0.0}) &&
    add_row({45, "heap wrapper called directly, off: calloc + free / bare",
             "BM_CallocFree<Wrapped>", "BM_CallocFree<Bare>", 1.0, Kind::Cost, 0.0}) &&
    add_row({46, "heap wrapper called directly, off: realloc / bare", "BM_Realloc<Wrapped>",
             "BM_Realloc<Bare>", 1.0, Kind::Cost, 0.0}) &&
    add_row({47, "heap wrapper called directly, off: strdup + free / bare",
             "BM_StrdupFree<Wrapped>", "BM_StrdupFree<Bare>", 1.0, Kind::Cost, 0.0}) &&
    add_row({48, "heap drop-in, tracing on: traced malloc (bare free) / trace call",
             "BM_TracedMalloc", "BM_OneTraceCall", 1.0, Kind::Cost, 1.5}) &&
    add_row({49, "heap drop-in, tracing on: traced realloc / trace call", "BM_TracedRealloc",
             "BM_OneTraceCall", 1.0, Kind::Cost, 2.5}) &&
    add_row({50, "heap interposer, tracing off: malloc + free / the same loop unwrapped",
             "BM_HeapThrough<interposer, false>", "BM_HeapThrough<libc_pair, false>", 1.0,
             Kind::Cost, 1.03}) &&
    add_row({50, "heap null interposer (a jump to the C library): malloc + free / unwrapped",
             "BM_HeapThrough<null_interposer, false>", "BM_HeapThrough<libc_pair, false>", 1.0,
             Kind::Cost, 0.0}) &&
    add_row({50, "heap interposer, tracing off: malloc + free / the null interposer",
             "BM_HeapThrough<interposer, false>", "BM_HeapThrough<null_interposer, false>", 1.0,
             Kind::Cost, 0.0}) &&
    add_row({51, "heap interposer, tracing on: per heap call (malloc, free) / trace call",
             "BM_HeapThrough<interposer, true>", "BM_OneTraceCall", 2.0, Kind::Cost, 0.0});

}  // namespace
}  // namespace qtr_bench
