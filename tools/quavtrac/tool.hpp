// The quavtrac command-line tool: the outside consumer of the shared trace
// region.  It attaches the segment without creating it (follow and drain may
// wait for it or create it), reads the rings by copying them under the buffer
// lock and walking the copy with the library's walk, drives the consumer side
// of the event protocol, and steers the writers through the criteria lines
// and the consumer flags.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "quavtrac.h"

namespace qtool {

// Exit codes of every command.
enum Exit : int {
  kExitOk = 0,         // done (also a follow or drain stopped by a signal)
  kExitFailure = 1,    // a system call failed, or the command refused to act
  kExitUsage = 2,      // bad arguments; nothing was changed
  kExitNoSegment = 3,  // no trace segment exists
  kExitDamaged = 4,    // the segment is too small, foreign or unfinished
};

// A failure that ends the command with `code`; main prints the message on
// standard error, prefixed with "quavtrac: ".
struct Error : std::runtime_error {
  Error(int exit_code, const std::string& message)
      : std::runtime_error(message), code(exit_code) {}
  int code;
};

// `what` followed by ": " and the text of errno.
[[nodiscard]] std::string errno_text(const std::string& what);

// ---- the segment -----------------------------------------------------------------

// What IPC_STAT and the first bytes of the segment tell before it is trusted.
enum class Health { Sound, TooSmall, Foreign, Unfinished };

struct Segment {
  int id = -1;
  shmid_ds ds{};            // as IPC_STAT reported it before this process attached
  xtr_hdr* h = nullptr;     // attached, also published as pxtr_hdr; null if not sound
  Health health = Health::Sound;
};

// Looks the segment up by its key without creating it and checks it: its size
// must be at least XTR_SHM_SIZE, its eyecatcher "TRACE BUFFER" and its
// initComplete 1.  A sound segment is attached read-write and pxtr_hdr is set
// to it, so the library's lock, event and criteria operations work on it.
// Throws Error(kExitNoSegment) when there is none.  With `tolerate_damage`
// a damaged segment is returned unattached; otherwise Error(kExitDamaged).
Segment open_segment(bool tolerate_damage = false);

// Text of a Health that is not Sound, for the error message.
[[nodiscard]] const char* health_text(Health h);

// The buffer lock, held for the lifetime of the object; throws Error when it
// cannot be taken.
class BufferLockGuard {
 public:
  BufferLockGuard();
  ~BufferLockGuard();
  BufferLockGuard(const BufferLockGuard&) = delete;
  BufferLockGuard& operator=(const BufferLockGuard&) = delete;
};

// ---- signals ---------------------------------------------------------------------

// The signal that asked the running command to stop (SIGINT, SIGTERM or
// SIGHUP), or 0.  Set by the handlers that install_stop_handlers() installs.
extern volatile std::sig_atomic_t g_stop_signal;

// Installs the stop handlers (with SA_RESTART, so that output calls are not
// cut short; the event wait is a System V call, which a handler always
// interrupts) and ignores SIGPIPE, so a closed output is an error to handle
// rather than a silent death with the consumer flags still set.
void install_stop_handlers();

// True when standard output is a terminal that accepts decoration (and
// NO_COLOR is not set).
[[nodiscard]] bool decorate_stdout();

}  // namespace qtool
