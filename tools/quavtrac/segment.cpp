// Attaching the trace segment as a consumer: never creating it, and trusting
// it only after its size, eyecatcher and creation flag have been checked; the
// buffer lock with a bounded wait that a stop signal cuts short; the stop
// signals.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "arm.hpp"
#include "ipc_info.hpp"
#include "lock.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

GlobalOptions g_options;
bool g_finishing = false;

namespace {
// The lock set as the last attach found it, for the words of a refusal.
quavtrac::SemaphoreSet g_lock_set;
}  // namespace

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string health_text(const Segment& s) {
  switch (s.health) {
    case Health::Sound: return "sound";
    case Health::TooSmall: return "smaller than the trace layout";
    case Health::Foreign:
      return "not a trace segment (eyecatcher [" + s.eyecatcher + "], not \"TRACE BUFFER\")";
    case Health::Unfinished: return "creation not completed (initComplete is not 1)";
  }
  return "unknown";
}

Segment open_segment(bool tolerate_damage) {
  Segment s;
  s.id = quavtrac::sys::shm_get(XTR_SHM_KEY, 0, 0);
  if (s.id < 0) {
    if (errno == ENOENT)
      throw Error(kExitNoSegment,
                  "no trace segment exists: a traced program creates it with its first trace "
                  "call, and so does 'quavtrac follow --create'");
    throw Error(kExitFailure, errno_text("cannot open the trace segment"));
  }
  if (quavtrac::sys::shm_stat(s.id, &s.ds) != 0) {
    const bool denied = errno == EACCES;
    const std::string text = errno_text("cannot query the trace segment");
    throw Error(kExitFailure,
                text + (denied ? denied_text(IpcKind::Shm, static_cast<key_t>(XTR_SHM_KEY)) : ""));
  }

  auto refuse = [&](Health h) -> Segment {
    s.health = h;
    if (s.h != nullptr) {
      quavtrac::sys::shm_detach(s.h);
      s.h = nullptr;
    }
    if (tolerate_damage) return s;
    throw Error(kExitDamaged, "the trace segment is damaged: " + health_text(s));
  };

  // Reading past a short segment would fault: its size decides before any
  // byte of it is looked at.
  if (!quavtrac::segment_holds_layout(s.ds)) return refuse(Health::TooSmall);

  void* addr = quavtrac::sys::shm_attach(s.id);
  if (addr == reinterpret_cast<void*>(-1))
    throw Error(kExitFailure, errno_text("cannot attach the trace segment"));
  s.h = static_cast<xtr_hdr*>(addr);
  const auto* b = static_cast<const quavtrac::byte_t*>(addr);
  char eye[quavtrac::escaped_capacity(quavtrac::kEyecatcherBytes)];
  quavtrac::escape_bytes(b, quavtrac::kEyecatcherBytes, eye, sizeof eye);
  s.eyecatcher = eye;

  switch (quavtrac::region_health(b)) {
    case quavtrac::RegionHealth::Sound: break;
    case quavtrac::RegionHealth::Foreign: return refuse(Health::Foreign);
    case quavtrac::RegionHealth::Unfinished: return refuse(Health::Unfinished);
  }

  adopt_semaphore_sets(s);
  return s;
}

void adopt_semaphore_sets(Segment& s, const quavtrac::SemaphoreSet* lock) {
  // The sets the keys name, checked against the segment as arming checks
  // them; the header's identifier fields are repaired when they disagree,
  // never followed.
  s.lock_set = lock != nullptr ? *lock : quavtrac::semaphore_set_of(XTR_SHM_KEY, s.ds);
  s.event_set = quavtrac::semaphore_set_of(XTR_EVENT_SEM_KEY, s.ds);
  g_lock_set = s.lock_set;
  quavtrac::publish_attached_region(s.h, s.id, s.lock_set.usable() ? s.lock_set.id : -1,
                                    s.event_set.usable() ? s.event_set.id : -1);
}

bool renew_lock_set(Segment& s) {
  const quavtrac::SemaphoreSet lock = quavtrac::semaphore_set_of(XTR_SHM_KEY, s.ds);
  if (!lock.usable()) return false;
  // The set as checked here: looked at again, a value another user sets for
  // a moment could refuse it.
  adopt_semaphore_sets(s, &lock);
  return true;
}

std::string semaphore_set_text(const char* which, const quavtrac::SemaphoreSet& set) {
  char text[256];
  quavtrac::describe_semaphore_set(which, set, text, sizeof text);
  return text;
}

bool segment_current(const Segment& s) { return quavtrac::sys::shm_get(XTR_SHM_KEY, 0, 0) == s.id; }

BufferLockGuard::BufferLockGuard() {
  if (quavtrac::lock_semaphore_id() < 0) {
    if (g_lock_set.fault == quavtrac::SetFault::Absent) throw LockSetGone();
    throw Error(kExitFailure,
                "cannot take the buffer lock: " + semaphore_set_text("lock", g_lock_set));
  }
  // The last read after a stop signal waits a second at most, whatever the
  // signal: what it does not read stays unread for the next drain.
  const std::uint32_t limit_ms =
      g_finishing ? std::min(g_options.lock_timeout_ms, 1000U) : g_options.lock_timeout_ms;
  switch (quavtrac::lock_within(limit_ms, g_finishing ? nullptr : &g_stop_signal)) {
    case quavtrac::LockWait::Held: return;
    case quavtrac::LockWait::Stopped: throw Stopped();
    case quavtrac::LockWait::TimedOut:
      throw Error(kExitFailure, "the buffer lock has been held by another process for more than " +
                                    std::to_string(limit_ms) + " ms (--lock-timeout); giving up");
    case quavtrac::LockWait::Failed: break;
  }
  // Removed, and no set under its key yet (the core has looked).
  if (errno == EIDRM || errno == EINVAL) throw LockSetGone();
  throw Error(kExitFailure, errno_text("cannot take the buffer lock"));
}

BufferLockGuard::~BufferLockGuard() { (void)quavtrac::unlock_within(); }

volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_reopen = 0;

namespace {
extern "C" void on_stop_signal(int signo) { g_stop_signal = signo; }
extern "C" void on_reopen_signal(int) { g_reopen = 1; }
}  // namespace

void install_stop_handlers(bool hup_reopens) {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signo, &sa, nullptr);
  if (hup_reopens) {
    sa.sa_handler = on_reopen_signal;
    ::sigaction(SIGHUP, &sa, nullptr);
  }
}

void sleep_ms(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  ::nanosleep(&ts, nullptr);  // a signal cuts it short, which is what we want
}

}  // namespace qtool
