// Record mode: the writer of the heap record files (see record.hpp and
// record_format.hpp for what is written).
//
// Nothing here allocates through the heap: the file is mapped with mmap, the
// per-thread state is a few words of initial-exec thread-local storage, and
// every text is built by hand.  A heap call made while this thread is inside
// the recorder (a signal handler's, say) is passed to the C library and
// counted as dropped, so the report states the loss.
//
// The process maps kReserve bytes of address space over its file once and
// grows the file below it (fallocate) in steps, under a flag that only the
// thread that needs more file takes, once per step; every other call stays
// inside chunks already claimed.  A fork child closes its parent's file and
// opens its own in the fork handler, before fork returns in it.
#include "record.hpp"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pelkmemdebug::record {

constinit int state = static_cast<int>(State::Undecided);

namespace {

constexpr std::uint64_t kReserve = std::uint64_t{1} << 36;  // 64 GiB of records per image
constexpr std::uint64_t kMaxChunks = (kReserve - kHeaderBytes) / kChunkBytes;
constexpr std::uint64_t kFirstFile = kHeaderBytes + 16 * std::uint64_t{kChunkBytes};
constexpr int kModuleSlots = 512;
constexpr int kMaxImages = 64;

// ---- the process's record -----------------------------------------------------
int fileFd = -1;
std::uint8_t* base = nullptr;              // the mapping, kReserve bytes
std::atomic<std::uint64_t> nextChunk{0};   // chunks claimed
std::atomic<std::uint64_t> fileSize{0};    // bytes the file has (covered by the mapping)
std::atomic<bool> growing{false};          // held while one thread grows the file
std::atomic<std::uint64_t> dropped{0};     // calls not recorded
std::atomic<std::uint32_t> generation{1};  // changes in a fork child: every thread's chunk is gone
std::atomic<std::uintptr_t> modules[kModuleSlots];  // start addresses of the objects announced
std::uint64_t forkTicks = 0;                        // the parent's stamp, taken just before fork
char prefix[3072];
std::size_t prefixLength = 0;

// ---- one thread's place ---------------------------------------------------------
struct Place {
  std::uint8_t* chunk;  // the chunk this thread fills; null: none yet
  std::uint8_t* cur;    // where its next record goes
  std::uint64_t lastTicks;
  std::uint64_t lastPc;
  std::uint64_t lastPtr;
  std::uintptr_t lo[2], hi[2];  // objects known to be announced: [lo, hi)
  std::uint32_t gen;
  std::uint32_t seq;
  int busy;
  int nextSlot;
};
[[gnu::tls_model("initial-exec")]] constinit thread_local Place place{};

std::uint64_t clock_ns(clockid_t id) noexcept {
  timespec ts{};
  ::clock_gettime(id, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Decimal digits of v at p; returns the end.
char* put_decimal(char* p, unsigned long v) noexcept {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

// ---- the file -------------------------------------------------------------------

// Gives the file `size` bytes of allocated space; a file system without
// fallocate gets them sparse.  False when there is no room.
bool reserve(int fd, std::uint64_t size) noexcept {
  if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

// Grows the file to hold `needed` bytes; false when it cannot.  The space is
// allocated (fallocate), so that a full disk stops the record here, with the
// calls counted as dropped, and never as a fault in the program when a page
// of the mapping is first written; only a file system without fallocate
// gets a sparse file (ftruncate).
[[gnu::cold, gnu::noinline]] bool grow(std::uint64_t needed) noexcept {
  if (needed > kReserve) return false;
  while (growing.exchange(true, std::memory_order_acquire)) ::sched_yield();
  bool ok = true;
  const std::uint64_t have = fileSize.load(std::memory_order_relaxed);
  if (needed > have) {
    // Few, large steps: each fallocate holds off the page faults of every
    // thread writing into the file while it runs.
    std::uint64_t want = have + (have / 2 > (8u << 20) ? have / 2 : (8u << 20));
    if (want < needed) want = needed;
    if (want > kReserve) want = kReserve;
    const int saved = errno;
    ok = reserve(fileFd, want);
    errno = saved;
    if (ok) fileSize.store(want, std::memory_order_release);
  }
  growing.store(false, std::memory_order_release);
  return ok;
}

std::uint32_t current_tid() noexcept { return static_cast<std::uint32_t>(::syscall(SYS_gettid)); }

// Seals a chunk: its checksum over the records written so far.  `sealed` is
// cleared first, so a seal cut short leaves an unsealed chunk, not a false
// checksum.
void seal(std::uint8_t* c) noexcept {
  const std::uint32_t used =
      __atomic_load_n(reinterpret_cast<std::uint32_t*>(c + chunk::kUsedAt), __ATOMIC_ACQUIRE);
  if (used == 0 || load32(c + chunk::kSealedAt) == used) return;
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(c + chunk::kSealedAt), 0, __ATOMIC_RELEASE);
  store32(c + chunk::kChecksumAt, checksum(c + kChunkHeadBytes, used));
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(c + chunk::kSealedAt), used, __ATOMIC_RELEASE);
}

// Gives this thread a fresh chunk, sealing the one it filled; false when the
// record is full or the file cannot grow.
[[gnu::noinline]] bool next_chunk(Place& p) noexcept {
  const std::uint32_t gen = generation.load(std::memory_order_acquire);
  if (p.gen != gen) {
    p = Place{};
    p.gen = gen;
  } else if (p.chunk != nullptr) {
    seal(p.chunk);
  }
  p.chunk = nullptr;
  const std::uint64_t index = nextChunk.fetch_add(1, std::memory_order_relaxed);
  if (index >= kMaxChunks) return false;
  const std::uint64_t end = kHeaderBytes + (index + 1) * kChunkBytes;
  if (end > fileSize.load(std::memory_order_acquire) && !grow(end)) return false;
  std::uint8_t* c = base + kHeaderBytes + index * kChunkBytes;
  const std::uint64_t now = ticks();
  store32(c + chunk::kTidAt, current_tid());
  store32(c + chunk::kSeqAt, p.seq++);
  store64(c + chunk::kBaseTicksAt, now);
  store64(c + chunk::kBaseMonoAt, clock_ns(CLOCK_MONOTONIC));
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(c + chunk::kMagicAt), kChunkMagic,
                   __ATOMIC_RELEASE);
  p.chunk = c;
  p.cur = c + kChunkHeadBytes;
  p.lastTicks = now;
  p.lastPc = 0;
  p.lastPtr = 0;
  return true;
}

// Room for `bytes` more in this thread's chunk, taking a new one if needed.
[[gnu::always_inline]] inline bool room(Place& p, std::size_t bytes) noexcept {
  if (p.gen == generation.load(std::memory_order_relaxed) && p.chunk != nullptr &&
      p.cur + bytes <= p.chunk + kChunkBytes) [[likely]]
    return true;
  return next_chunk(p);
}

// The records up to p.cur are complete.
[[gnu::always_inline]] inline void publish(Place& p) noexcept {
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(p.chunk + chunk::kUsedAt),
                   static_cast<std::uint32_t>(p.cur - p.chunk - kChunkHeadBytes), __ATOMIC_RELEASE);
}

char programPath[2048] = "(program)";

// Writes the module record of the object that holds pc, once per process,
// and remembers it for this thread.
[[gnu::noinline]] void announce(Place& p, std::uintptr_t pc) noexcept {
  dl_find_object found{};
  if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 || found.dlfo_link_map == nullptr)
    return;
  const auto start = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
  const auto end = reinterpret_cast<std::uintptr_t>(found.dlfo_map_end);
  const int slot = p.nextSlot;
  p.nextSlot ^= 1;
  p.lo[slot] = start;
  p.hi[slot] = end;
  for (auto& m : modules) {
    std::uintptr_t seen = m.load(std::memory_order_acquire);
    if (seen == start) return;
    if (seen == 0 && m.compare_exchange_strong(seen, start, std::memory_order_acq_rel)) break;
    if (seen == start) return;
  }
  const link_map* map = found.dlfo_link_map;
  const char* path = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : programPath;
  std::size_t n = std::strlen(path);
  if (n > kMaxPath) n = kMaxPath;
  if (!room(p, 1 + 4 * 10 + n)) return;
  std::uint8_t* w = p.cur;
  *w++ = static_cast<std::uint8_t>(Kind::Module);
  w = put_varint(w, start);
  w = put_varint(w, end);
  w = put_varint(w, map->l_addr);
  w = put_varint(w, n);
  std::memcpy(w, path, n);
  p.cur = w + n;
  publish(p);
}

// The common head of a heap call's record; null when it cannot be written.
[[gnu::always_inline]] inline std::uint8_t* begin(Place& p, Kind kind, const void* from,
                                                  std::uint64_t stamp) noexcept {
  if (!room(p, kMaxRecordBytes)) return nullptr;
  const std::uintptr_t pc = reinterpret_cast<std::uintptr_t>(from) - 1;
  if (!((pc >= p.lo[0] && pc < p.hi[0]) || (pc >= p.lo[1] && pc < p.hi[1]))) [[unlikely]] {
    announce(p, pc);
    if (!room(p, kMaxRecordBytes)) return nullptr;
  }
  std::uint8_t* w = p.cur;
  *w++ = static_cast<std::uint8_t>(kind);
  w = put_varint(w, zigzag(static_cast<std::int64_t>(stamp - p.lastTicks)));
  w = put_varint(w, zigzag(static_cast<std::int64_t>(pc - p.lastPc)));
  p.lastTicks = stamp;
  p.lastPc = pc;
  return w;
}

std::uint8_t* put_ptr(Place& p, std::uint8_t* w, const void* ptr) noexcept {
  const auto v = reinterpret_cast<std::uintptr_t>(ptr);
  w = put_varint(w, zigzag(static_cast<std::int64_t>(v - p.lastPtr)));
  p.lastPtr = v;
  return w;
}

// Marks the thread inside the recorder for the length of one record.
class Busy {
 public:
  explicit Busy(Place& p) noexcept : p_(p), entered_(p.busy == 0) {
    if (entered_) p.busy = 1;
  }
  ~Busy() {
    if (entered_) p_.busy = 0;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  [[nodiscard]] bool entered() const noexcept { return entered_; }

 private:
  Place& p_;
  bool entered_;
};

void drop() noexcept { dropped.fetch_add(1, std::memory_order_relaxed); }

// ---- the header and the end ----------------------------------------------------

constexpr std::size_t kNameBytes = sizeof prefix + 40;

// Opens PREFIX.PID, or PREFIX.PID.N for a later image of the same process;
// its name in `name`.
int open_record(std::uint32_t& image, char (&name)[kNameBytes]) noexcept {
  std::memcpy(name, prefix, prefixLength);
  char* p = name + prefixLength;
  *p++ = '.';
  p = put_decimal(p, static_cast<unsigned long>(::getpid()));
  for (image = 1; image <= kMaxImages; ++image) {
    char* q = p;
    if (image > 1) {
      *q++ = '.';
      q = put_decimal(q, image);
    }
    *q = '\0';
    const int fd = ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Opens and maps this image's record and writes its header; false when the
// record cannot be made (the process then runs unrecorded, and leaves no
// file).
bool start_record(std::uint32_t ppid, std::uint64_t parentTicks) noexcept {
  std::uint32_t image = 0;
  char name[kNameBytes];
  const int fd = open_record(image, name);
  if (fd < 0) return false;
  void* m = MAP_FAILED;
  if (reserve(fd, kFirstFile))
    m = ::mmap(nullptr, kReserve, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (m == MAP_FAILED) {
    ::unlink(name);
    ::close(fd);
    return false;
  }
  fileFd = fd;
  base = static_cast<std::uint8_t*>(m);
  fileSize.store(kFirstFile, std::memory_order_relaxed);
  nextChunk.store(0, std::memory_order_relaxed);
  dropped.store(0, std::memory_order_relaxed);
  growing.store(false, std::memory_order_relaxed);
  for (auto& slot : modules) slot.store(0, std::memory_order_relaxed);
  std::uint8_t* h = base;
  store32(h + header::kVersionAt, kVersion);
  store32(h + header::kHeaderBytesAt, kHeaderBytes);
  store32(h + header::kChunkBytesAt, kChunkBytes);
  store32(h + header::kPidAt, static_cast<std::uint32_t>(::getpid()));
  store32(h + header::kPpidAt, ppid);
  store32(h + header::kImageAt, image);
  store64(h + header::kStartRealAt, clock_ns(CLOCK_REALTIME));
  store64(h + header::kStartMonoAt, clock_ns(CLOCK_MONOTONIC));
  store64(h + header::kStartTicksAt, ticks());
#if defined(__x86_64__)
  store32(h + header::kClockAt, static_cast<std::uint32_t>(Clock::Tsc));
#else
  store32(h + header::kClockAt, static_cast<std::uint32_t>(Clock::MonotonicNs));
#endif
  store64(h + header::kForkTicksAt, parentTicks);
  std::size_t n = std::strlen(programPath);
  if (n > kHeaderBytes - header::kExeAt - 1) n = kHeaderBytes - header::kExeAt - 1;
  std::memcpy(h + header::kExeAt, programPath, n);
  // The magic last: a reader that finds it finds the rest of the header.
  std::uint64_t magic;
  std::memcpy(&magic, kMagic, sizeof magic);
  __atomic_store_n(reinterpret_cast<std::uint64_t*>(h + header::kMagicAt), magic, __ATOMIC_RELEASE);
  return true;
}

// Seals every chunk and writes how the image ended.  Records made after it
// (the destructors that run later) still land in their chunks, past the
// sealed length.
void finish(End how, int value) noexcept {
  if (base == nullptr) return;
  const std::uint64_t claimed = nextChunk.load(std::memory_order_acquire);
  const std::uint64_t size = fileSize.load(std::memory_order_acquire);
  for (std::uint64_t i = 0; i < claimed && i < kMaxChunks; ++i) {
    if (kHeaderBytes + (i + 1) * kChunkBytes > size) break;
    std::uint8_t* c = base + kHeaderBytes + i * kChunkBytes;
    if (__atomic_load_n(reinterpret_cast<std::uint32_t*>(c + chunk::kMagicAt), __ATOMIC_ACQUIRE) ==
        kChunkMagic)
      seal(c);
  }
  std::uint8_t* h = base;
  store64(h + header::kDroppedAt, dropped.load(std::memory_order_relaxed));
  store64(h + header::kEndMonoAt, clock_ns(CLOCK_MONOTONIC));
  store64(h + header::kEndTicksAt, ticks());
  store32(h + header::kEndValueAt, static_cast<std::uint32_t>(value));
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(h + header::kEndAt),
                   static_cast<std::uint32_t>(how), __ATOMIC_RELEASE);
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE, SIGABRT, SIGTRAP,
                                 SIGSYS,  SIGTERM, SIGINT, SIGHUP, SIGQUIT};

void on_fatal_signal(int sig) noexcept {
  const int saved = errno;
  finish(End::Signal, sig);
  errno = saved;
  // SA_RESETHAND put the default action back and SA_NODEFER leaves the
  // signal unblocked: this raise ends the process as the signal would have.
  ::raise(sig);
}

// Signals whose default action ends the process: the record says which one,
// for the signals the program leaves at their default.
void catch_fatal_signals() noexcept {
  for (const int sig : kFatalSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = static_cast<int>(SA_RESETHAND | SA_NODEFER | SA_RESTART);
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
}

void before_fork() noexcept { forkTicks = ticks(); }

// In the child, before fork returns: the parent's file is the parent's.
void in_fork_child() noexcept {
  if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != static_cast<int>(State::On)) return;
  ::munmap(base, kReserve);
  ::close(fileFd);
  base = nullptr;
  fileFd = -1;
  generation.fetch_add(1, std::memory_order_acq_rel);
  place.busy = 0;
  if (!start_record(static_cast<std::uint32_t>(::getppid()), forkTicks))
    __atomic_store_n(&state, static_cast<int>(State::Off), __ATOMIC_RELEASE);
}

[[gnu::destructor]] void at_unload() noexcept {
  if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == static_cast<int>(State::On))
    finish(End::Exit, 0);
}

[[gnu::constructor]] void at_load() noexcept { (void)active(); }

}  // namespace

bool decide() noexcept {
  int expected = static_cast<int>(State::Undecided);
  if (!__atomic_compare_exchange_n(&state, &expected, static_cast<int>(State::Deciding), false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    // Another thread decides; this one's calls go unrecorded until it has.
    // Calls made while deciding on this thread (the fork handler's
    // registration) are the C library's own.
    return expected == static_cast<int>(State::On);
  }
  const int saved = errno;
  bool on = false;
  const char* want = std::getenv("QUILM_RECORD_MEMCALLS");
  if (want != nullptr && want[0] != '\0' && std::strlen(want) < sizeof prefix) {
    prefixLength = std::strlen(want);
    std::memcpy(prefix, want, prefixLength + 1);
    const ssize_t n = ::readlink("/proc/self/exe", programPath, sizeof programPath - 1);
    if (n > 0) programPath[n] = '\0';
    on = start_record(static_cast<std::uint32_t>(::getppid()), 0) &&
         ::pthread_atfork(before_fork, nullptr, in_fork_child) == 0;
    if (on) catch_fatal_signals();
  }
  errno = saved;
  __atomic_store_n(&state, static_cast<int>(on ? State::On : State::Off), __ATOMIC_RELEASE);
  return on;
}

void note_alloc(Kind kind, const void* from, const void* result, std::uint64_t a,
                std::uint64_t b) noexcept {
  const std::uint64_t now = ticks();
  Place& p = place;
  const Busy busy(p);
  if (!busy.entered()) return drop();
  std::uint8_t* w = begin(p, kind, from, now);
  if (w == nullptr) return drop();
  w = put_ptr(p, w, result);
  w = put_varint(w, a);
  if (kind == Kind::Calloc || kind == Kind::Aligned) w = put_varint(w, b);
  p.cur = w;
  publish(p);
}

void note_free(const void* from, const void* ptr, std::uint64_t before) noexcept {
  Place& p = place;
  const Busy busy(p);
  if (!busy.entered()) return drop();
  std::uint8_t* w = begin(p, Kind::Free, from, before);
  if (w == nullptr) return drop();
  p.cur = put_ptr(p, w, ptr);
  publish(p);
}

void note_realloc(const void* from, const void* old, const void* result,
                  std::uint64_t size) noexcept {
  const std::uint64_t now = ticks();
  Place& p = place;
  const Busy busy(p);
  if (!busy.entered()) return drop();
  std::uint8_t* w = begin(p, Kind::Realloc, from, now);
  if (w == nullptr) return drop();
  w = put_ptr(p, w, old);
  const auto o = reinterpret_cast<std::uintptr_t>(old);
  const auto r = reinterpret_cast<std::uintptr_t>(result);
  w = put_varint(w, zigzag(static_cast<std::int64_t>(r - o)));
  p.lastPtr = r;
  p.cur = put_varint(w, size);
  publish(p);
}

void quick_exit_now(int status) noexcept {
  if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == static_cast<int>(State::On))
    finish(End::QuickExit, status);
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

}  // namespace pelkmemdebug::record
