// Arming: connecting the process to the shared trace region once.
//
// The first process on the host creates the segment (exclusively, so exactly
// one process does), zeroes it, lays out the component buffers, creates the
// two semaphore sets, writes the default criteria and compiles them, and
// writes the eyecatcher after everything else and initComplete after the
// eyecatcher (ORDER(create:eyecatcher), ORDER(create:initComplete)).  Every
// later process opens the segment, checks its size, waits a bounded time for
// an unfinished creator, checks the eyecatcher, opens (or makes again) the
// semaphore sets its keys name and checks them, repairs identifier fields of
// the header that disagree with them, and then uses it.  Arming succeeds at most once per process;
// a failure latches in gl_arm_fail_seen and is never retried.
#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm.hpp"
#include "criteria.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"

// ---- exported variables --------------------------------------------------------

xtr_hdr* pxtr_hdr = nullptr;
int gl_arm_fail_seen = 0;
pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace quavtrac {

std::atomic<int> armed{0};
alignas(4096) byte_t xtr_hdrP[kPrivateStorageBytes] = {};

namespace {

std::atomic<int> xtr_TraceWasRunning{0};
pthread_mutex_t threadLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int shmid = -1;

constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL;
// The permission bits of a segment that arming creates (its sets follow it).
std::atomic<unsigned> createMode{0666};
// An existing object is opened without IPC_CREAT: when it vanishes between
// the exclusive request and the open, the open fails (ENOENT) and arming
// starts over, instead of creating a segment or set that nobody initialises.
constexpr int kOpenFlags = 0666;

// Arming starts over this many times when the segment or a semaphore set is
// removed or replaced while this process arms (processes that arm at once in
// a fresh IPC namespace remove the identifier 0 under each other's feet).
constexpr int kArmAttempts = 8;
constexpr int kArmAgain = INT32_MIN;  // internal: start over

// How long an attacher waits for a creator that has not finished.
constexpr long kInitWaitMs = 2000;
constexpr long kInitPollMs = 2;

// initComplete is polled by attachers while the creator writes it; the
// segment is page aligned, so the field is naturally aligned.
static_assert(offsetof(xtr_hdr, initComplete) % alignof(std::uint32_t) == 0);
std::atomic_ref<std::uint32_t> init_complete(const byte_t* b) noexcept {
  return std::atomic_ref<std::uint32_t>(
      *reinterpret_cast<std::uint32_t*>(const_cast<byte_t*>(b) + offsetof(xtr_hdr, initComplete)));
}

void publish_region(xtr_hdr* h) noexcept {
  std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(h, std::memory_order_release);
}

void set_fail_seen() noexcept {
  std::atomic_ref<int>(gl_arm_fail_seen).store(1, std::memory_order_relaxed);
}

// The segment's bytes as text for a message: printable ASCII as it is, any
// other byte (and the backslash) as \xHH, up to the first NUL or `n` bytes.
// `out` holds at least 4 * n + 1 bytes.
const char* escaped(const byte_t* p, std::size_t n, char* out) noexcept {
  escape_bytes(p, ::strnlen(reinterpret_cast<const char*>(p), n), out, escaped_capacity(n));
  return out;
}

// Creates (with the permission bits `mode`) or opens the one-semaphore set of
// `key`: 0 with its identifier in `id` and `existed` telling whether it was
// there before, or the negated errno of the failure.
int xtr_getsem(std::uint32_t key, unsigned mode, int& id, bool& existed) noexcept {
  const int savedErrno = errno;
  const int createFlags = IPC_CREAT | IPC_EXCL | static_cast<int>(mode & 0666U);
  id = -1;
  existed = false;
  for (int attempt = 0; attempt < kArmAttempts; ++attempt) {
    id = sys::sem_get(key, 1, createFlags);
    if (id == 0) {
      // Identifier 0 cannot be told from a field never set: ask for another.
      if (sys::sem_remove(0) == 0) {
        id = sys::sem_get(key, 1, createFlags);
      } else {
        const int e = errno;
        std::printf("Trace: Error deleting semaphore (errno=%d %s)\n", e, std::strerror(e));
      }
    }
    if (id == -1 && errno == EEXIST) {
      id = sys::sem_get(key, 1, kOpenFlags);
      existed = id != -1;
      if (id == -1 && errno == ENOENT) continue;  // removed in between: ask again
    }
    break;
  }
  if (id >= 0) {
    errno = savedErrno;
    return 0;
  }
  const int e = errno;
  std::printf("Trace: Error obtaining semaphore (errno=%d %s)\n", e, std::strerror(e));
  errno = savedErrno;
  return -e;
}

void sleep_ms(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long monotonic_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

bool vanished(int err) noexcept { return err == ENOENT || err == EINVAL || err == EIDRM; }

// The state the system holds for an existing segment, before it is
// attached: its size must hold the layout.
int check_segment(int id, shmid_ds& ds) noexcept {
  if (sys::shm_stat(id, &ds) != 0) {
    const int e = errno;
    if (vanished(e)) return kArmAgain;
    std::printf("Trace: Error examining message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  if (!segment_holds_layout(ds)) {
    std::printf("Trace: the message shared memory block has %zu bytes, fewer than %u\n",
                static_cast<std::size_t>(ds.shm_segsz), static_cast<unsigned>(XTR_SHM_SIZE));
    return -EINVAL;
  }
  return 0;
}

// The segment `id` has been removed (marked, while we stay attached) or its
// key now names another segment.
bool segment_replaced(int id) noexcept {
  shmid_ds ds{};
  if (sys::shm_stat(id, &ds) != 0) return true;
  if ((ds.shm_perm.mode & SHM_DEST) != 0) return true;
  return sys::shm_get(XTR_SHM_KEY, 0, 0) != id;
}

// The errno that arming fails with for a set that is not usable.
int set_failure(const SemaphoreSet& set) noexcept {
  switch (set.fault) {
    case SetFault::None: return 0;
    case SetFault::Mode:
    case SetFault::Owner: return -EACCES;
    case SetFault::Unreadable: return -set.err;
    case SetFault::Absent: return kArmAgain;  // removed again meanwhile
    case SetFault::NoSemaphore:
    case SetFault::Value: break;
  }
  return -EINVAL;
}

// The semaphore set of `key` for the segment `seg`, for the creator and every
// attacher alike: the set the key names, made (with the segment's
// permission bits) when there is none, and used only when it belongs with
// the segment (semaphore_set_of).  Whatever the header's identifier fields
// hold plays no part.  0 with its identifier in `id`, kArmAgain when it went
// away meanwhile, or the failure's result.
int make_semaphore_set(const char* which, std::uint32_t key, const shmid_ds& seg,
                       bool segmentCreated, int& id) noexcept {
  bool existed = false;
  if (int rc = xtr_getsem(key, seg.shm_perm.mode, id, existed); rc != 0) return rc;
  if (!existed) return 0;
  const SemaphoreSet set = check_semaphore_set(id, seg);
  if (!set.usable()) {
    const int rc = set_failure(set);
    if (rc == kArmAgain) return rc;
    char text[256];
    describe_semaphore_set(which, set, text, sizeof text);
    std::printf("Trace: %s\n", text);
    return rc;
  }
  if (segmentCreated && key == XTR_SHM_KEY && set.value != 0) {
    // Nobody holds the lock of a block made just now.  The bounded wait of
    // the trace calls copes with it; say what is going on.
    std::printf(
        "Trace: the %s semaphore set (id=%d, uid %u) holds the value %d before any "
        "process has used it; another program set it\n",
        which, id, set.uid, set.value);
  }
  return 0;
}

// An existing segment, just attached at `b`: waits a bounded time for its
// creator to finish, then checks the eyecatcher.  kArmAgain when the
// segment went away meanwhile.
int check_existing(const byte_t* b, int id) noexcept {
  const long deadline = monotonic_ms() + kInitWaitMs;
  for (;;) {
    // Unfinished: a creator that has not written the eyecatcher or
    // initComplete yet (or never will): not a foreign segment.
    const RegionHealth health = region_health(b);
    if (health == RegionHealth::Sound) return 0;
    if (health == RegionHealth::Foreign) break;
    if (segment_replaced(id)) return kArmAgain;
    if (monotonic_ms() >= deadline) {
      std::printf(
          "Trace: the shared memory block was never completely initialised "
          "(initComplete=%u)\n",
          static_cast<unsigned>(init_complete(b).load(std::memory_order_acquire)));
      return -1;
    }
    sleep_ms(kInitPollMs);
  }
  byte_t eyecatcher[16];
  std::memcpy(eyecatcher, b, sizeof eyecatcher);
  char text[4 * sizeof eyecatcher + 1];
  std::printf("Trace: Opened an incorrect shared memory buffer: eyecatcher=[%16s]\n",
              escaped(eyecatcher, sizeof eyecatcher, text));
  return -1;
}

struct Attached {
  byte_t* b = nullptr;
  int id = -1;
  bool created = false;
  int lockId = -1;  // an attacher's identifiers, checked
  int eventId = -1;
};

int create_bits() noexcept {
  return static_cast<int>(createMode.load(std::memory_order_relaxed) & 0666U);
}

// One attempt at attach or create: 0 with `a` filled, kArmAgain when the
// segment vanished or was replaced on the way, or the failure's result.
int attach_once(Attached& a, bool& opened) noexcept {
  a = Attached{};
  opened = false;
  int id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kCreateFlags | create_bits());
  if (id > 0) {
    a.created = true;
  } else if (id == 0) {
    // Identifier 0 cannot be told from a field never set: ask for another.
    if (sys::shm_remove(0) == 0) {
      id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kCreateFlags | create_bits());
      a.created = id != -1;
    } else {
      const int e = errno;
      std::printf("Error deleting shared memory (errno=%d %s)\n", e, std::strerror(e));
    }
  }
  if (id == -1 && errno == EEXIST) {
    id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kOpenFlags);
    if (id == -1 && errno == ENOENT) return kArmAgain;
    opened = id != -1;
  }
  if (id == -1) {
    const int e = errno;
    std::printf("Trace: Error retrieving message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  shmid_ds seg{};
  if (!a.created) {
    if (int rc = check_segment(id, seg); rc != 0) return rc;
  }

  void* addr = sys::shm_attach(id);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int e = errno;
    if (!a.created && vanished(e)) return kArmAgain;
    std::printf("Trace: Error attaching to message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  if (!a.created) {
    int rc = check_existing(static_cast<const byte_t*>(addr), id);
    if (rc == 0) rc = make_semaphore_set("lock", XTR_SHM_KEY, seg, false, a.lockId);
    if (rc == 0) rc = make_semaphore_set("event", XTR_EVENT_SEM_KEY, seg, false, a.eventId);
    if (rc != 0) {
      sys::shm_detach(addr);
      return rc;
    }
  }
  a.b = static_cast<byte_t*>(addr);
  a.id = id;
  return 0;
}

int attach_or_create(Attached& a) noexcept {
  for (int attempt = 0; attempt < kArmAttempts; ++attempt) {
    bool opened = false;
    const int rc = attach_once(a, opened);
    if (rc == kArmAgain) continue;
    // Found existing, as far as this attempt went (a segment refused as
    // foreign counts).
    if (opened) xtr_TraceWasRunning.store(1, std::memory_order_relaxed);
    return rc;
  }
  std::printf(
      "Trace: the message shared memory block was removed or replaced each time this "
      "process attached it (%d attempts)\n",
      kArmAttempts);
  return -EIDRM;
}

// Fills a segment that this process has just created and attached at `b`,
// which no other thread of the process can reach yet: pxtr_hdr is published
// only after this has succeeded.
int initialise(byte_t* b, int segId, int& lockId, int& eventId) noexcept {
  std::memset(b, 0, XTR_SHM_SIZE);

  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; ++i) {
    store<std::uint32_t>(b + hdr::kCompOffset + i * sizeof(std::uint32_t), offset);
    byte_t* ring = b + hdr::kCompArea + offset;
    char eyecatcher[16] = {};
    std::snprintf(eyecatcher, sizeof eyecatcher, kComponentEyecatcherFormat,
                  XTR_COMPONENT_BUFFER_FIRST + static_cast<int>(i));
    std::memcpy(ring, eyecatcher, sizeof eyecatcher);
    buf::Size::set(ring, componentBufferSizes[i]);
    offset += componentBufferSizes[i] + XTR_BUF_DATA_OFFSET + 2;
  }

  // Neither identifier is set until its set exists: a failed creation leaves
  // -1, never the 0 of the cleared segment, which may name another set.
  hdr::LockSemId::set(b, -1);
  hdr::EventSemId::set(b, -1);
  shmid_ds seg{};
  if (sys::shm_stat(segId, &seg) != 0) return -errno;
  if (int rc = make_semaphore_set("lock", XTR_SHM_KEY, seg, true, lockId); rc != 0)
    return rc == kArmAgain ? -EIDRM : rc;
  hdr::LockSemId::set(b, lockId);
  if (int rc = make_semaphore_set("event", XTR_EVENT_SEM_KEY, seg, true, eventId); rc != 0)
    return rc == kArmAgain ? -EIDRM : rc;
  hdr::EventSemId::set(b, eventId);

  write_default_criteria(b);
  build_control_information(b);

  hdr::PresetLimit1::set(b, 0x0C800000U);
  hdr::PresetLimit2::set(b, 0x7FF00000U);

  // ORDER(create:eyecatcher): its first byte, stored with release, makes
  // everything above visible before a nonzero first byte is.
  std::memcpy(b + 1, kRegionEyecatcher + 1, sizeof kRegionEyecatcher - 1);
  std::atomic_ref<byte_t>(b[0]).store(static_cast<byte_t>(kRegionEyecatcher[0]),
                                      std::memory_order_release);
  // ORDER(create:initComplete): last of all; attachers wait for it.
  init_complete(b).store(1, std::memory_order_release);
  return 0;
}

// QUILM_TRACE_LOCK_TIMEOUT_MS: decimal milliseconds, 0 for no limit.  Any
// other text leaves the default.
void read_lock_timeout() noexcept {
  const char* text = std::getenv("QUILM_TRACE_LOCK_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return;
  std::uint64_t ms = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return;
    ms = ms * 10 + static_cast<std::uint64_t>(*p - '0');
    if (ms > UINT32_MAX) return;
  }
  set_lock_timeout_ms(static_cast<std::uint32_t>(ms));
}

// Arming with threadLock held: the attach or the creation, the publication
// of the region, then the settings and the private buffer.
int arm_locked() noexcept {
  if (armed.load(std::memory_order_relaxed) != 0) return 0;
  if (gl_arm_fail_seen != 0) return 8;

  Attached a;
  if (int rc = attach_or_create(a); rc != 0) return rc;
  byte_t* const b = a.b;
  if (a.created) {
    if (int rc = initialise(b, a.id, a.lockId, a.eventId); rc != 0) return rc;
  }
  // The heap switch from the environment before the region: a heap call of
  // another thread that sees the region reads the switch this arming leaves.
  if (std::getenv("QUILM_TRACE_MEMCALLS") != nullptr) hdr::TraceMemCalls::set(b, 1);
  publish_attached_region(reinterpret_cast<xtr_hdr*>(b), a.id, a.lockId, a.eventId);
  shmid = a.id;

  read_lock_timeout();
  private_file_arm();
  buf::Size::set(xtr_hdrP, XTR_PRIVATE_BUFFER_SIZE);
  std::memcpy(xtr_hdrP, kPrivateEyecatcher, sizeof kPrivateEyecatcher);
  armed.store(1, std::memory_order_release);
  return 0;
}

// fork() waits for an arming in progress on another thread, so that a child
// is made either armed or not armed at all, never with threadLock held by a
// thread it does not have.  In the child the lock is made afresh: its owner
// there is another thread id.
void before_fork() noexcept { ::pthread_mutex_lock(&threadLock); }
void after_fork_in_parent() noexcept { ::pthread_mutex_unlock(&threadLock); }
void after_fork_in_child() noexcept { threadLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP; }
[[gnu::constructor]] void register_arm_fork_handlers() noexcept {
  ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

}  // namespace

void publish_attached_region(xtr_hdr* h, int segId, int lockId, int eventId) noexcept {
  // The identifiers first, then the region: a thread that sees pxtr_hdr
  // finds the semaphore operations ready.
  set_semaphore_ids(lockId, eventId, segId);
  repair_semaphore_ids(reinterpret_cast<byte_t*>(h), lockId, eventId);
  publish_region(h);
}

void wait_for_arming() noexcept {
  if (::pthread_mutex_lock(&threadLock) == 0) ::pthread_mutex_unlock(&threadLock);
}

void set_creation_mode(unsigned mode) noexcept {
  createMode.store(mode, std::memory_order_relaxed);
}

int arm_trace() noexcept {
  const int savedErrno = errno;
  int result = ::pthread_mutex_lock(&threadLock);
  if (result == 0) {
    result = arm_locked();
    // Latched before another thread can take threadLock and try again.
    if (result != 0) set_fail_seen();
    if (int rc = ::pthread_mutex_unlock(&threadLock); rc != 0) result = rc;
  }
  if (result != 0) set_fail_seen();
  errno = savedErrno;
  return result;
}

}  // namespace quavtrac

xtr_hdr* xtr_get_hdr(void) noexcept { return quavtrac::published_region(); }

int xtr_was_trace_running(void) noexcept {
  return quavtrac::xtr_TraceWasRunning.load(std::memory_order_relaxed);
}
