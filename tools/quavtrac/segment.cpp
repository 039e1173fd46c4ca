// Attaching the trace segment as a consumer: never creating it, and trusting
// it only after its size, eyecatcher and creation flag have been checked; the
// buffer lock with a bounded wait that a stop signal cuts short; the stop
// signals.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

GlobalOptions g_options;
bool g_finishing = false;

namespace {
// The semaphore sets of the attached segment, as the attach checked them.
int g_lock_set = -1;
int g_event_set = -1;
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

int lock_set_id() { return g_lock_set; }
int event_set_id() { return g_event_set; }

Segment open_segment(bool tolerate_damage) {
  Segment s;
  s.id = ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0);
  if (s.id < 0) {
    if (errno == ENOENT)
      throw Error(kExitNoSegment,
                  "no trace segment exists: a traced program creates it with its first trace "
                  "call, and so does 'quavtrac follow --create'");
    throw Error(kExitFailure, errno_text("cannot open the trace segment"));
  }
  if (::shmctl(s.id, IPC_STAT, &s.ds) != 0)
    throw Error(kExitFailure, errno_text("cannot query the trace segment"));

  auto refuse = [&](Health h) -> Segment {
    s.health = h;
    if (s.h != nullptr) {
      ::shmdt(s.h);
      s.h = nullptr;
    }
    if (tolerate_damage) return s;
    throw Error(kExitDamaged, "the trace segment is damaged: " + health_text(s));
  };

  // Reading past a short segment would fault: its size decides before any
  // byte of it is looked at.
  if (s.ds.shm_segsz < XTR_SHM_SIZE) return refuse(Health::TooSmall);

  void* addr = ::shmat(s.id, nullptr, 0);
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
  g_lock_set = lock >= 0 && lock == ::semget(static_cast<key_t>(XTR_SHM_KEY), 0, 0) ? lock : -1;
  g_event_set =
      event >= 0 && event == ::semget(static_cast<key_t>(XTR_EVENT_SEM_KEY), 0, 0) ? event : -1;

  std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(s.h, std::memory_order_release);
  return s;
}

bool segment_current(const Segment& s) {
  return ::shmget(static_cast<key_t>(XTR_SHM_KEY), 0, 0) == s.id;
}

BufferLockGuard::BufferLockGuard() {
  if (g_lock_set < 0)
    throw Error(kExitFailure,
                "cannot take the buffer lock: the segment's lockSemId does not name the lock "
                "semaphore set of its key");
  // Wait for 0 and raise to 1 in one call, with SEM_UNDO so that the system
  // frees the lock if this process dies holding it; in slices, so that a stop
  // signal and the time limit end the wait promptly.
  // The last read after a stop signal waits a second at most: what it does
  // not read stays unread for the next drain.
  const std::int64_t limit_ms = g_finishing
                                    ? std::min<std::int64_t>(g_options.lock_timeout_ms, 1000)
                                    : g_options.lock_timeout_ms;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (g_stop_signal != 0 && !g_finishing) throw Stopped();
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t waited_ms =
        (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
    const std::int64_t left_ms = limit_ms - waited_ms;
    if (left_ms <= 0 && waited_ms > 0)
      throw Error(kExitFailure,
                  "the buffer lock has been held by another process for more "
                  "than " +
                      std::to_string(limit_ms) + " ms (--lock-timeout); giving up");
    const std::int64_t slice = std::max<std::int64_t>(1, std::min<std::int64_t>(left_ms, 100));
    timespec ts{static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1'000'000L};
    sembuf ops[2] = {{0, 0, 0}, {0, +1, SEM_UNDO}};
    if (::semtimedop(g_lock_set, ops, 2, &ts) == 0) return;
    if (errno != EAGAIN && errno != EINTR)
      throw Error(kExitFailure, errno_text("cannot take the buffer lock"));
  }
}

BufferLockGuard::~BufferLockGuard() {
  // Without IPC_NOWAIT a value that another process set to 0 meanwhile would
  // block this release for good; EAGAIN then means "already released".
  sembuf op{0, -1, SEM_UNDO | IPC_NOWAIT};
  while (::semop(g_lock_set, &op, 1) != 0 && errno == EINTR) {
  }
}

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
