// Arming: connecting the process to the shared trace region once.
//
// The first process on the host creates the segment (exclusively, so exactly
// one process does), zeroes it, lays out the component buffers, creates the
// two semaphore sets, writes the default criteria and compiles them, and
// writes the eyecatcher after everything else and initComplete after the
// eyecatcher (ORDER(create:eyecatcher), ORDER(create:initComplete)).  Every
// later process opens the segment, checks its size, waits a bounded time for
// an unfinished creator, checks the eyecatcher and the semaphore sets it
// names, and then uses it.  Arming succeeds at most once per process; a
// failure latches in gl_arm_fail_seen and is never retried.
#include <errno.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "sys.hpp"

// ---- exported variables --------------------------------------------------------

xtr_hdr* pxtr_hdr = nullptr;
int gl_arm_fail_seen = 0;
pthread_mutex_t xtr_mutex_sem = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

namespace quavtrac {

std::atomic<int> armed{0};
alignas(4096) byte_t xtr_hdrP[kPrivateStorageBytes] = {};

namespace {

int reportedCBError = 0;
std::atomic<int> xtr_TraceWasRunning{0};
pthread_mutex_t threadLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
int shmid = -1;

constexpr int kCreateFlags = IPC_CREAT | IPC_EXCL | 0666;
constexpr int kOpenFlags = IPC_CREAT | 0666;

// Eyecatchers with their NUL padding, 16 bytes each.
constexpr char kRegionEyecatcher[16] = "TRACE BUFFER";
constexpr std::size_t kRegionEyecatcherChars = 12;
constexpr char kPrivateEyecatcher[16] = "TRACE BUFFER_P";

// How long an attacher waits for a creator that has not finished.
constexpr long kInitWaitMs = 2000;
constexpr long kInitPollMs = 2;

// initComplete is polled by attachers while the creator writes it; the
// segment is page aligned, so the field is naturally aligned.
static_assert(offsetof(xtr_hdr, initComplete) % alignof(std::uint32_t) == 0);
std::atomic_ref<std::uint32_t> init_complete(const byte_t* b) noexcept {
  return std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(
      const_cast<byte_t*>(b) + offsetof(xtr_hdr, initComplete)));
}

void publish_region(xtr_hdr* h) noexcept {
  std::atomic_ref<xtr_hdr*>(pxtr_hdr).store(h, std::memory_order_release);
}

void set_fail_seen() noexcept {
  std::atomic_ref<int>(gl_arm_fail_seen).store(1, std::memory_order_relaxed);
}

// Creates or opens the one-semaphore set of `key` and stores its identifier
// into the header field at `field`.  0, or the negated errno of the failure.
int xtr_getsem(std::uint32_t key, byte_t* field) noexcept {
  const int savedErrno = errno;
  store<std::int32_t>(field, -1);
  int id = sys::sem_get(key, 1, kCreateFlags);
  store<std::int32_t>(field, id);
  if (id == 0) {
    // Identifier 0 cannot be told from a field never set: ask for another.
    if (sys::sem_remove(0) == 0) {
      id = sys::sem_get(key, 1, kCreateFlags);
      store<std::int32_t>(field, id);
    } else {
      const int e = errno;
      std::printf("Trace: Error deleting semaphore (errno=%d %s)\n", e, std::strerror(e));
    }
  }
  if (id == -1 && errno == EEXIST) {
    id = sys::sem_get(key, 1, kOpenFlags);
    store<std::int32_t>(field, id);
  }
  if (id >= 0) return 0;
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

// The size the system holds for an existing segment, before it is attached.
int check_segment_size(int id) noexcept {
  shmid_ds ds{};
  if (sys::shm_stat(id, &ds) != 0) {
    const int e = errno;
    std::printf("Trace: Error examining message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  const std::size_t have = ds.shm_segsz;
  if (have < static_cast<std::size_t>(XTR_SHM_SIZE)) {
    std::printf("Trace: the message shared memory block has %zu bytes, fewer than %u\n", have,
                static_cast<unsigned>(XTR_SHM_SIZE));
    return -EINVAL;
  }
  return 0;
}

// A semaphore identifier named by an existing segment must name a set with at
// least one semaphore before any lock or event operation uses it.
int check_semaphore_set(const char* which, std::int32_t id) noexcept {
  semid_ds ds{};
  if (sys::sem_stat(id, &ds) != 0) {
    const int e = errno;
    std::printf("Trace: the %s semaphore set (id=%d) of the shared memory block is not usable "
                "(errno=%d %s)\n",
                which, static_cast<int>(id), e, std::strerror(e));
    return -e;
  }
  if (ds.sem_nsems < 1) {
    std::printf("Trace: the %s semaphore set (id=%d) of the shared memory block has no "
                "semaphore\n",
                which, static_cast<int>(id));
    return -EINVAL;
  }
  return 0;
}

// An existing segment, just attached at `b`: waits a bounded time for its
// creator to finish, then checks the eyecatcher and the semaphore sets.
int check_existing(const byte_t* b) noexcept {
  const long deadline = monotonic_ms() + kInitWaitMs;
  std::uint32_t init = 0;
  for (;;) {
    // A first byte of zero is a creator that has not written the eyecatcher
    // yet (or never will): not a foreign segment.
    const auto first =
        std::atomic_ref<byte_t>(*const_cast<byte_t*>(b)).load(std::memory_order_acquire);
    init = init_complete(b).load(std::memory_order_acquire);
    if (first != 0 && std::memcmp(b, kRegionEyecatcher, kRegionEyecatcherChars) != 0) break;
    if (first != 0 && init == 1) break;
    if (monotonic_ms() >= deadline) {
      std::printf("Trace: the shared memory block was never completely initialised "
                  "(initComplete=%u)\n",
                  static_cast<unsigned>(init));
      return -1;
    }
    sleep_ms(kInitPollMs);
  }
  // The acquire load of initComplete above pairs with ORDER(create:initComplete).
  char eyecatcher[17] = {};
  std::memcpy(eyecatcher, b, 16);
  if (std::memcmp(eyecatcher, kRegionEyecatcher, kRegionEyecatcherChars) != 0) {
    std::printf("Trace: Opened an incorrect shared memory buffer: eyecatcher=[%16.16s]\n",
                eyecatcher);
    return -1;
  }
  if (int rc = check_semaphore_set("lock", hdr::LockSemId::get(b)); rc != 0) return rc;
  if (int rc = check_semaphore_set("event", hdr::EventSemId::get(b)); rc != 0) return rc;
  return 0;
}

// Attach or create: 0 with pxtr_hdr set and `created` telling who made the
// segment, or the failure's result.
int attach_or_create(bool& created) noexcept {
  created = false;
  int id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kCreateFlags);
  if (id > 0) {
    created = true;
  } else if (id == 0) {
    // Identifier 0 cannot be told from a field never set: ask for another.
    if (sys::shm_remove(0) == 0) {
      id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kCreateFlags);
      created = id != -1;
    } else {
      const int e = errno;
      std::printf("Error deleting shared memory (errno=%d %s)\n", e, std::strerror(e));
    }
  }
  if (id == -1 && errno == EEXIST) {
    id = sys::shm_get(XTR_SHM_KEY, XTR_SHM_SIZE, kOpenFlags);
    if (id != -1) xtr_TraceWasRunning.store(1, std::memory_order_relaxed);
  }
  if (id == -1) {
    const int e = errno;
    std::printf("Trace: Error retrieving message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  if (!created) {
    if (int rc = check_segment_size(id); rc != 0) return rc;
  }

  void* addr = sys::shm_attach(id);
  if (addr == reinterpret_cast<void*>(-1)) {
    const int e = errno;
    std::printf("Trace: Error attaching to message shared memory block (errno=%d %s)\n", e,
                std::strerror(e));
    return -e;
  }
  if (!created) {
    if (int rc = check_existing(static_cast<const byte_t*>(addr)); rc != 0) {
      sys::shm_detach(addr);
      return rc;
    }
  }
  publish_region(static_cast<xtr_hdr*>(addr));
  shmid = id;
  return 0;
}

void write_default_criteria(byte_t* b) noexcept {
  for (std::size_t i = 0; i < 10; ++i) {
    byte_t* line = b + hdr::kCriteria + i * crit::kSize;
    std::memset(line + crit::kPrefix, ' ', 7);
    std::memset(line + crit::kClassFlag, ' ', 4);
  }
  byte_t* line0 = b + hdr::kCriteria;
  line0[crit::kPrefix] = '*';
  line0[crit::kClassFlag + 0] = '+';
  line0[crit::kClassFlag + 1] = '+';
}

// Fills a segment that this process has just created and attached at `b`.
int initialise(byte_t* b) noexcept {
  std::memset(b, 0, XTR_SHM_SIZE);

  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; ++i) {
    store<std::uint32_t>(b + hdr::kCompOffset + i * sizeof(std::uint32_t), offset);
    byte_t* ring = b + hdr::kCompArea + offset;
    char eyecatcher[16] = {};
    std::snprintf(eyecatcher, sizeof eyecatcher, "TRACE BUF %d",
                  XTR_COMPONENT_BUFFER_FIRST + static_cast<int>(i));
    std::memcpy(ring, eyecatcher, sizeof eyecatcher);
    buf::Size::set(ring, componentBufferSizes[i]);
    offset += componentBufferSizes[i] + XTR_BUF_DATA_OFFSET + 2;
  }

  // Neither identifier is set until its set exists: a failed creation leaves
  // -1, never the 0 of the cleared segment, which may name another set.
  hdr::LockSemId::set(b, -1);
  hdr::EventSemId::set(b, -1);
  if (int rc = xtr_getsem(XTR_SHM_KEY, hdr::LockSemId::at(b)); rc != 0) return rc;
  if (int rc = xtr_getsem(XTR_EVENT_SEM_KEY, hdr::EventSemId::at(b)); rc != 0) return rc;

  write_default_criteria(b);
  xtr_build_control_information();  // works on pxtr_hdr, which is b by now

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

// Steps 3 to 7 of arming, with threadLock held.
int arm_locked() noexcept {
  if (armed.load(std::memory_order_relaxed) != 0) return 0;
  if (gl_arm_fail_seen != 0) return 8;

  if (reportedCBError == 0) {
    std::uint32_t sum = 0;
    for (std::uint32_t size : componentBufferSizes) sum += size;
    if (sum != static_cast<std::uint32_t>(XTRCB_COMPONENT_BUFFERS_SIZE)) {
      std::printf("Trace: the value of XTRCB_COMPONENT_BUFFERS_SIZE is %u but the sizes in "
                  "componentBufferSizes[] is %u.\n",
                  static_cast<unsigned>(XTRCB_COMPONENT_BUFFERS_SIZE), static_cast<unsigned>(sum));
      reportedCBError = 1;
    }
  }
  if (reportedCBError != 0) return -1;

  bool created = false;
  if (int rc = attach_or_create(created); rc != 0) return rc;
  auto* b = reinterpret_cast<byte_t*>(pxtr_hdr);
  if (created) {
    if (int rc = initialise(b); rc != 0) return rc;
  }

  if (std::getenv("QUILM_TRACE_MEMCALLS") != nullptr) hdr::TraceMemCalls::set(b, 1);
  read_lock_timeout();
  private_file_arm();
  buf::Size::set(xtr_hdrP, XTR_PRIVATE_BUFFER_SIZE);
  std::memcpy(xtr_hdrP, kPrivateEyecatcher, sizeof kPrivateEyecatcher);
  armed.store(1, std::memory_order_release);
  return 0;
}

}  // namespace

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

xtr_hdr* xtr_get_hdr(void) noexcept {
  return std::atomic_ref<xtr_hdr*>(pxtr_hdr).load(std::memory_order_acquire);
}

int xtr_was_trace_running(void) noexcept {
  return quavtrac::xtr_TraceWasRunning.load(std::memory_order_relaxed);
}
