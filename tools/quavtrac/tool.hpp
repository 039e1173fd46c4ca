// The quavtrac command-line tool: the outside consumer of the shared trace
// region.  It attaches the segment without creating it (follow and drain may
// wait for it or create it), reads the rings by copying them under the buffer
// lock and walking the copy with the library's walk, drives the consumer side
// of the event protocol (drain only), and steers the writers through the
// criteria lines and the consumer flags.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quavtrac.h"
#include "segment.hpp"

namespace qtool {

// Exit codes of every command.
enum Exit : int {
  kExitOk = 0,          // done (also a follow or drain stopped by a signal)
  kExitFailure = 1,     // a system call failed, or the command refused to act
  kExitUsage = 2,       // bad arguments; nothing was changed
  kExitNoSegment = 3,   // no trace segment exists
  kExitDamaged = 4,     // the segment is too small, foreign or unfinished
  kExitIncomplete = 5,  // memcalls report: its input has gaps, so its results may be false
};

// A failure that ends the command with `code`; main prints the message on
// standard error, prefixed with "quavtrac: ".
struct Error : std::runtime_error {
  Error(int exit_code, const std::string& message) : std::runtime_error(message), code(exit_code) {}
  int code;
};

// `what` followed by ": " and the text of errno.
[[nodiscard]] std::string errno_text(const std::string& what);

// Options that every command shares (set by main before a command runs).
struct GlobalOptions {
  std::uint32_t lock_timeout_ms = 5000;  // longest wait for the buffer lock
};
extern GlobalOptions g_options;

// ---- the segment -----------------------------------------------------------------

// What IPC_STAT and the first bytes of the segment tell before it is trusted.
enum class Health { Sound, TooSmall, Foreign, Unfinished };

struct Segment {
  int id = -1;
  shmid_ds ds{};         // as IPC_STAT reported it before this process attached
  xtr_hdr* h = nullptr;  // attached, also published as pxtr_hdr; null if not sound
  Health health = Health::Sound;
  std::string eyecatcher;  // the first 16 bytes, escaped (for the messages)
  // The sets the keys name, as the attach checked them (a sound segment only).
  quavtrac::SemaphoreSet lock_set, event_set;
};

// Looks the segment up by its key without creating it and checks it: its size
// must be at least XTR_SHM_SIZE, its eyecatcher "TRACE BUFFER" and its
// initComplete 1.  A sound segment is attached read-write and made the
// process's region (adopt_semaphore_sets).  Throws Error(kExitNoSegment) when
// there is none.  With `tolerate_damage` a damaged segment is returned
// unattached; otherwise Error(kExitDamaged).
Segment open_segment(bool tolerate_damage = false);

// Takes the semaphore sets that the keys name, checked against `s` as arming
// checks them, for every later lock and event operation of the process,
// repairs the header's identifier fields that disagree, and publishes the
// region as pxtr_hdr.  With `lock`, that lock set, checked already.
void adopt_semaphore_sets(Segment& s, const quavtrac::SemaphoreSet* lock = nullptr);

// After the lock set went away: true when its key names a usable set again,
// which the process then takes (adopt_semaphore_sets).
[[nodiscard]] bool renew_lock_set(Segment& s);

// The words for a set that is not usable ("lock" or "event").
[[nodiscard]] std::string semaphore_set_text(const char* which, const quavtrac::SemaphoreSet& set);

// Text of a Health that is not Sound, for the error message.
[[nodiscard]] std::string health_text(const Segment& s);

// True while the segment this process attached is still the one its key
// names (false once it was removed, or removed and created again).
[[nodiscard]] bool segment_current(const Segment& s);

// A lock wait cut short by a stop signal.
struct Stopped : Error {
  Stopped() : Error(kExitOk, "stopped while waiting for the buffer lock") {}
};

// The lock set is gone (removed by its owner) and no set is under its key
// yet; follow and drain wait for one, as for a removed segment.
struct LockSetGone : Error {
  LockSetGone() : Error(kExitFailure, "the lock semaphore set of the trace segment was removed") {}
};

// Set by a drain that has seen its stop signal and makes its last read: from
// then on the lock wait ignores the signal and lasts a second at most.
extern bool g_finishing;

// The buffer lock, held for the lifetime of the object.  The wait is bounded
// by --lock-timeout (Error) and ends early on a stop signal (Stopped).
class BufferLockGuard {
 public:
  BufferLockGuard();
  ~BufferLockGuard();
  BufferLockGuard(const BufferLockGuard&) = delete;
  BufferLockGuard& operator=(const BufferLockGuard&) = delete;
};

// ---- signals ---------------------------------------------------------------------

// The signal that asked the running command to stop (SIGINT, SIGTERM or, but
// for drain, SIGHUP), or 0.  Set by the handlers that install_stop_handlers()
// installs.
extern volatile std::sig_atomic_t g_stop_signal;
// Set by SIGHUP while a drain runs: reopen the output.
extern volatile std::sig_atomic_t g_reopen;

// Installs the stop handlers (with SA_RESTART, so that output calls are not
// cut short; System V waits are interrupted all the same).  With
// `hup_reopens`, SIGHUP asks for a reopen instead of a stop.
void install_stop_handlers(bool hup_reopens = false);

// Sleeps `ms` milliseconds or until a signal arrives.
void sleep_ms(unsigned ms);

}  // namespace qtool
