// The trace calls and the hex dump against the floor: a bare lock and unlock
// of a private semaphore with the same operations as the buffer lock, and one
// gettimeofday between them.  Every traced call below takes that lock once
// (a dump once per line of 32 bytes), so the floor is what no implementation
// of the trace path can go below.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "common.hpp"
#include "contender_bench.hpp"
#include "driver/harness.hpp"
#include "quavtrac.h"
#include "ratio_reporter.hpp"
#include "tune.hpp"

namespace qtr_bench {
namespace {

const FloorSem& floor_sem() {
  static const FloorSem sem;
  return sem;
}

// The 512-character message: fixed arguments and a payload that brings the
// formatted text to exactly 512 characters.
struct LongMessage {
  std::string payload;
  LongMessage() {
    const std::string shown = "ABC    F: request 12345 took 678 us from 10.1.2.3, payload ";
    payload.assign(512 - shown.size(), 'x');
  }
};
const LongMessage& long_message() {
  static const LongMessage m;
  return m;
}

struct Floor {
  static void run(std::uint64_t) { benchmark::DoNotOptimize(floor_sem().lock_stamp_unlock()); }
};
struct FloorInPlace {
  static void run(std::uint64_t) {
    benchmark::DoNotOptimize(floor_sem().lock_stamp_unlock_in_place());
  }
};
struct Selected {
  static void run(std::uint64_t i) {
    const Args& a = args_for(i);
    xtr_trace(kSelectedFormat, a.request, a.micros, a.from);
  }
};
struct Unselected {
  static void run(std::uint64_t i) {
    const Args& a = args_for(i);
    xtr_trace(kUnselectedFormat, a.request, a.micros, a.from);
  }
};
struct Long {
  static void run(std::uint64_t) {
    xtr_trace("ABC    F: request %d took %d us from %s, payload %s", 12345, 678, "10.1.2.3",
              long_message().payload.c_str());
  }
};
// An invalid class letter: nothing of the call is recorded, and the report
// "XTR    F:#### INVALID TRACE CRITERIA ..." is traced in its place.
struct BadCall {
  static void run(std::uint64_t i) { xtr_trace("ABC    x: request %d", args_for(i).request); }
};

// The peers' one message, as the throughput benchmarks make it: spdlog's
// ring sink (formatted on demand) and an LTTng-UST tracepoint.
template <const Contender& (*Get)()>
struct Peer {
  static const Contender& contender() { return Get(); }
};
using SpdlogRingCall = Peer<spdlog_contender>;
using LttngCall = Peer<lttng_contender>;

template <class C>
void BM_PeerCall(benchmark::State& state) {
  run_contender<&C::contender>(state, 0);
}
BENCHMARK_TEMPLATE(BM_PeerCall, SpdlogRingCall)->Apply(tune);
BENCHMARK_TEMPLATE(BM_PeerCall, LttngCall)->Apply(tune);

template <class C>
void BM_Trace(benchmark::State& state) {
  if (floor_sem().id() < 0) {
    state.SkipWithError("no private semaphore");
    return;
  }
  std::uint64_t i = 0;
  for (auto _ : state) C::run(i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_TEMPLATE(BM_Trace, Floor)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Trace, FloorInPlace)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Trace, Selected)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Trace, Unselected)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Trace, Long)->Apply(tune);
BENCHMARK_TEMPLATE(BM_Trace, BadCall)->Apply(tune);

// A dump of `Bytes` bytes under `head` per iteration; an item is one line
// of 32 bytes.
template <std::size_t Bytes>
void dump_loop(benchmark::State& state, const char* head) {
  unsigned char data[Bytes];
  for (std::size_t k = 0; k < sizeof data; ++k) data[k] = static_cast<unsigned char>(k * 37u + 11u);
  for (auto _ : state) {
    xtr_dump_bytes(head, data, static_cast<int>(sizeof data));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Bytes / 32));
}

// 256 bytes: eight lines of 32, each with its own hold of the lock.
void BM_Dump256(benchmark::State& state) { dump_loop<256>(state, "ABC    F:"); }
BENCHMARK(BM_Dump256)->Apply(tune);

// One line of 32 bytes, class D: the private buffer only.
void BM_DumpLineD(benchmark::State& state) { dump_loop<32>(state, "ABC    D:"); }
BENCHMARK(BM_DumpLineD)->Apply(tune);

const std::string kFloor = "BM_Trace<Floor>";
[[maybe_unused]] const bool rows_added =
    add_row({10, "xtr_trace, selected, 3 arguments / floor", "BM_Trace<Selected>", kFloor, 1.0,
             Kind::Cost, 1.04}) &&
    add_row({11, "xtr_trace, class D (private only) / floor", "BM_Trace<Unselected>", kFloor, 1.0,
             Kind::Cost, 0.12}) &&
    add_row({11, "xtr_trace, class D (private only) / spdlog ring sink, one message",
             "BM_Trace<Unselected>", "BM_PeerCall<SpdlogRingCall>", 1.0, Kind::Cost, 1.0}) &&
    add_row({11, "xtr_trace, class D (private only) / LTTng-UST, one event", "BM_Trace<Unselected>",
             "BM_PeerCall<LttngCall>", 1.0, Kind::Cost, 0.0}) &&
    add_row({11, "spdlog ring sink, one message / floor", "BM_PeerCall<SpdlogRingCall>", kFloor,
             1.0, Kind::Cost, 0.0}) &&
    add_row({11, "LTTng-UST, one event / floor", "BM_PeerCall<LttngCall>", kFloor, 1.0, Kind::Cost,
             0.0}) &&
    add_row({14, "xtr_dump_bytes, one class D line / floor", "BM_DumpLineD", kFloor, 1.0,
             Kind::Cost, 0.12}) &&
    add_row({14, "xtr_dump_bytes, one class D line / spdlog ring sink, one message", "BM_DumpLineD",
             "BM_PeerCall<SpdlogRingCall>", 1.0, Kind::Cost, 1.0}) &&
    add_row({12, "xtr_trace, 512-character message / floor", "BM_Trace<Long>", kFloor, 1.0,
             Kind::Cost, 0.0}) &&
    add_row({13, "xtr_trace, bad call (its report) / floor", "BM_Trace<BadCall>", kFloor, 1.0,
             Kind::Cost, 0.0}) &&
    add_row({14, "xtr_dump_bytes, 256 bytes / 8 floors", "BM_Dump256", kFloor, 8.0, Kind::Cost,
             1.05}) &&
    add_row({15, "floor with semop in place / floor", "BM_Trace<FloorInPlace>", kFloor, 1.0,
             Kind::Cost, 0.0}) &&
    add_row({16, "xtr_trace, selected / floor with semop in place", "BM_Trace<Selected>",
             "BM_Trace<FloorInPlace>", 1.0, Kind::Cost, 0.0}) &&
    add_row({17, "xtr_dump_bytes, 256 bytes / 8 floors with semop in place", "BM_Dump256",
             "BM_Trace<FloorInPlace>", 8.0, Kind::Cost, 0.0});

}  // namespace
}  // namespace qtr_bench
