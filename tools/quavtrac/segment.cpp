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

#include "ipc_info.hpp"
#include "lock.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

GlobalOptions g_options;
bool g_finishing = false;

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
  if (s.ds.shm_segsz < XTR_SHM_SIZE) return refuse(Health::TooSmall);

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

  // The identifiers are taken from the segment once, and only when they are
  // the sets that the keys name: a value that another user wrote there never
  // makes this process operate on somebody else's semaphore set.
  const int lock = quavtrac::hdr::LockSemId::get(s.h);
  const int event = quavtrac::hdr::EventSemId::get(s.h);
  quavtrac::set_semaphore_ids(
      lock >= 0 && lock == quavtrac::sys::sem_get(XTR_SHM_KEY, 0, 0) ? lock : -1,
      event >= 0 && event == quavtrac::sys::sem_get(XTR_EVENT_SEM_KEY, 0, 0) ? event : -1);

  std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(s.h, std::memory_order_release);
  return s;
}

bool segment_current(const Segment& s) { return quavtrac::sys::shm_get(XTR_SHM_KEY, 0, 0) == s.id; }

BufferLockGuard::BufferLockGuard() {
  if (quavtrac::lock_semaphore_id() < 0)
    throw Error(kExitFailure,
                "cannot take the buffer lock: the segment's lockSemId does not name the lock "
                "semaphore set of its key");
  // The last read after a stop signal waits a second at most, whatever the
  // signal: what it does not read stays unread for the next drain.
  const std::uint32_t limit_ms =
      g_finishing ? std::min(g_options.lock_timeout_ms, 1000U) : g_options.lock_timeout_ms;
  switch (quavtrac::lock_for_consumer(limit_ms, g_finishing ? nullptr : &g_stop_signal)) {
    case quavtrac::LockWait::Held: return;
    case quavtrac::LockWait::Stopped: throw Stopped();
    case quavtrac::LockWait::TimedOut:
      throw Error(kExitFailure, "the buffer lock has been held by another process for more than " +
                                    std::to_string(limit_ms) + " ms (--lock-timeout); giving up");
    case quavtrac::LockWait::Failed: break;
  }
  throw Error(kExitFailure, errno_text("cannot take the buffer lock"));
}

BufferLockGuard::~BufferLockGuard() { (void)quavtrac::unlock_for_consumer(); }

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
