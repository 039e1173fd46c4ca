// What every benchmark process shares: its private IPC namespace, the smoke
// switch, the floor (a bare lock and unlock on a private semaphore), and the
// inputs of the traced message, generated before any timed loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qtr_bench {

// Enters a fresh IPC namespace (as root: unshare(CLONE_NEWIPC); otherwise a
// new user namespace with it), so that no benchmark ever sees the host's trace
// segment.  False when neither is possible: the caller must not go on.
bool enter_private_ipc_namespace() noexcept;

// True when QTR_BENCH_SMOKE is set to anything but "" or "0": every benchmark
// runs one iteration once, to check that it builds and runs.
bool smoke() noexcept;

// Reads a positive number from the environment, or `fallback`.
long env_long(const char* name, long fallback) noexcept;

// A System V semaphore set of one semaphore, private to the process (its id
// is inherited by children), taken and released with exactly the operations
// of the buffer lock: wait for 0 and raise to 1 in one call, lower by 1, both
// with SEM_UNDO.
class FloorSem {
 public:
  // A new private set; id() < 0 when it could not be made.
  FloorSem() noexcept;
  // An existing set, for instance one made by a parent process.
  explicit FloorSem(int id) noexcept : id_(id), owner_(false) {}
  ~FloorSem();
  FloorSem(const FloorSem&) = delete;
  FloorSem& operator=(const FloorSem&) = delete;
  [[nodiscard]] int id() const noexcept { return id_; }
  // One floor: the lock, gettimeofday, the unlock.  Returns the seconds read,
  // so that the optimiser keeps the clock read.
  std::int64_t lock_stamp_unlock() const noexcept;
  // The same floor with each semop made in place by the library's own
  // sys::sem_op_in_place (the syscall instruction inline on x86-64, no call
  // into the C library), as its buffer lock makes it: shows what that alone
  // is worth on this machine.
  std::int64_t lock_stamp_unlock_in_place() const noexcept;

 private:
  int id_ = -1;
  bool owner_ = true;
};

// The selected message of the benchmarks and its arguments.
inline constexpr const char* kSelectedFormat = "ABC    F: request %d took %d us from %s";
inline constexpr const char* kUnselectedFormat = "ABC    D: request %d took %d us from %s";
// The same message for peers that format with {} (spdlog).
inline constexpr const char* kBraceFormat = "ABC    F: request {} took {} us from {}";

struct Args {
  int request;
  int micros;
  const char* from;
};
inline constexpr std::size_t kArgCount = 64;  // a power of two
// kArgCount argument triples, made once at start-up.
const Args* args_table() noexcept;
inline const Args& args_for(std::uint64_t i) noexcept { return args_table()[i & (kArgCount - 1)]; }

}  // namespace qtr_bench
