// The private buffer in a file of its own, so that it outlives the process.
//
// With QUILM_TRACE_PRIVATE_DIR=DIR in the environment, arming creates
// DIR/quavtrac-PID-STARTTIME.ring (exclusively, without following a link,
// mode 0600), gives it its pages up front and maps it shared over xtr_hdrP.
// From then on every append to the private buffer lands in the file: the
// trace path is the same code at the same address.  At a normal exit the
// file is removed, unless QUILM_TRACE_PRIVATE_KEEP=1.
//
// A child (of fork, or of any clone without shared memory) shares the
// parent's mapping until its identity page is filled, which every trace
// call, dump line and fetch does before it touches the private buffer; the
// child's other threads wait for that page.  Filling it, the child copies the
// ring, checked against the ring's append count, into a file of its own, cut back to where the
// ring ended at the fork, and maps that file over the parent's.  The fork
// itself only notes the ring's end: it never creates a file (a child that
// only calls exec leaves none behind) and never waits for the buffer lock.
//
// Whatever fails, tracing goes on: the buffer stays in (or returns to)
// process memory and one "Trace: " message says why.  Nothing here allocates
// from the heap or starts a thread.
#include "private_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lock.hpp"
#include "region.hpp"
#include "sys.hpp"

namespace quavtrac {

std::atomic<int> privateFileOwner{0};

namespace {

bool keepFile = false;
char dirPath[PATH_MAX] = {};
char filePath[PATH_MAX] = {};
dev_t fileDev = 0;
ino_t fileIno = 0;
// The private buffer's end at the fork, noted by the fork child handler (a
// child made by a raw clone has none, and copies the ring whole).
std::uint32_t endAtFork = 0;
bool endAtForkNoted = false;
// Copies of a ring that the parent appends to, before the last is kept as
// it is (its walk repairs a half-done append).
constexpr int kCopyAttempts = 64;

void report_fallback(const char* why, int err) noexcept {
  if (err != 0)
    std::printf("Trace: the private buffer stays in process memory: %s %s (errno=%d %s)\n", why,
                filePath[0] != '\0' ? filePath : dirPath, err, std::strerror(err));
  else
    std::printf("Trace: the private buffer stays in process memory: %s %s\n", why,
                filePath[0] != '\0' ? filePath : dirPath);
}

// Reads a small file of /proc into `out` (NUL-terminated); its length, or -1.
ssize_t read_proc(const char* path, char* out, std::size_t cap) noexcept {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < cap) {
    const ssize_t n = ::read(fd, out + got, cap - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out[got] = '\0';
  return static_cast<ssize_t>(got);
}

// The trailer that names the process writing the file.
void fill_trailer(byte_t* t, int pid, std::uint64_t start, int parent) noexcept {
  std::memset(t, 0, trailer::kSize);
  std::memcpy(t + trailer::kMagic, kPrivateFileMagic, sizeof kPrivateFileMagic);
  store<std::uint32_t>(t + trailer::kVersion, kPrivateFileVersion);
  store<std::uint32_t>(t + trailer::kRingBytes, static_cast<std::uint32_t>(kPrivateRingBytes));
  store<std::int32_t>(t + trailer::kPid, pid);
  store<std::uint32_t>(t + trailer::kUid, static_cast<std::uint32_t>(::geteuid()));
  store<std::uint64_t>(t + trailer::kStartTime, start);
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  store<std::int64_t>(t + trailer::kCreated, tv.tv_sec);
  store<std::int32_t>(t + trailer::kParentPid, parent);
  char comm[32] = {};
  const ssize_t n = read_proc("/proc/self/comm", comm, sizeof comm);
  if (n > 0 && comm[n - 1] == '\n') comm[n - 1] = '\0';
  std::memcpy(t + trailer::kComm, comm, 15);
}

// Opens the directory and refuses one that every user may write to without
// the sticky bit: another user could put a link or a file of their own where
// ours goes, or remove ours.
int open_dir(int& err) noexcept {
  const int dfd = ::open(dirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    err = errno;
    ::close(dfd);
    return -1;
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    err = 0;
    ::close(dfd);
    return -2;
  }
  return dfd;
}

// Creates the file of process `pid` (exclusively, no link followed, 0600)
// with all its pages, holding `ring` and a trailer.  The file's descriptor,
// or -1 after reporting why.
int create_file(int pid, int parent, const byte_t* ring) noexcept {
  filePath[0] = '\0';
  char stat_text[1024];
  std::uint64_t start = 0;
  if (read_proc("/proc/self/stat", stat_text, sizeof stat_text) <= 0 ||
      !parse_start_time(stat_text, start)) {
    report_fallback("cannot read the process start time for", errno);
    return -1;
  }
  int err = 0;
  const int dfd = open_dir(err);
  if (dfd == -2) {
    std::printf(
        "Trace: the private buffer stays in process memory: %s is writable by every user "
        "and not sticky\n",
        dirPath);
    return -1;
  }
  if (dfd < 0) {
    report_fallback("cannot open the directory", err);
    return -1;
  }
  char name[80];
  std::snprintf(name, sizeof name, "%s%d-%llu%s", kPrivateFilePrefix, pid,
                static_cast<unsigned long long>(start), kPrivateFileSuffix);
  const int len = std::snprintf(filePath, sizeof filePath, "%s/%s", dirPath, name);
  if (len < 0 || static_cast<std::size_t>(len) + 17 >= sizeof filePath) {
    filePath[0] = '\0';
    ::close(dfd);
    report_fallback("the file name is too long in", 0);
    return -1;
  }

  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dfd, name, kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Only a file of our own that a process with this very id and start
    // time left behind (after a reboot, in a directory that survived it) is
    // removed and made anew; a link or another user's file stays as it is.
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == ::geteuid() && st.st_nlink == 1 && ::unlinkat(dfd, name, 0) == 0)
      fd = ::openat(dfd, name, kFlags, 0600);
    else
      errno = EEXIST;
  }
  // A name taken by somebody else (another user can make it in a shared
  // directory before the process starts) gives way to the same name with a
  // random tag, "quavtrac-PID-START-TAG.ring", which nobody can take ahead.
  for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 8; ++attempt) {
    std::uint64_t tag = 0;
    if (::getrandom(&tag, sizeof tag, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof tag)) {
      timeval tv{};
      ::gettimeofday(&tv, nullptr);
      tag = (static_cast<std::uint64_t>(tv.tv_usec) << 32) ^ reinterpret_cast<std::uintptr_t>(&tv) ^
            static_cast<std::uint64_t>(attempt) * std::uint64_t{0x9E3779B97F4A7C15U};
    }
    char tagged[80];
    std::snprintf(tagged, sizeof tagged, "%s%d-%llu-%016llX%s", kPrivateFilePrefix, pid,
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(tag),
                  kPrivateFileSuffix);
    fd = ::openat(dfd, tagged, kFlags, 0600);
    if (fd >= 0) {
      std::printf("Trace: the private buffer file %s is taken by another file; using %s\n",
                  filePath, tagged);
      // The room was checked above: the tag adds 17 characters.
      if (std::snprintf(filePath, sizeof filePath, "%s/%s", dirPath, tagged) < 0)
        filePath[0] = '\0';
    }
  }
  const int openErr = errno;
  ::close(dfd);
  if (fd < 0) {
    report_fallback("cannot create", openErr);
    return -1;
  }

  byte_t tail[trailer::kSize];
  fill_trailer(tail, pid, start, parent);
  struct stat st {};
  int rc = ::fchmod(fd, 0600);
  // Every page is given to the file now: a full tmpfs then fails here, and
  // never as a SIGBUS on a later append.
  if (rc == 0)
    rc = sys::file_allocate(fd, static_cast<long long>(kPrivateFileBytes));
  else
    rc = errno;
  // A fork child copies its parent's ring while the parent may append to it:
  // the copy is made again while it met an append (see copy_consistent).
  if (rc == 0) {
    (void)copy_consistent([] { return private_appends().load(std::memory_order_acquire); },
                          [&] {
                            if (sys::file_write(fd, ring, kPrivateRingBytes, 0) ==
                                static_cast<long>(kPrivateRingBytes))
                              return true;
                            rc = errno != 0 ? errno : EIO;
                            return false;
                          },
                          kCopyAttempts);
  }
  if (rc == 0 &&
      sys::file_write(fd, tail, sizeof tail, static_cast<long long>(kPrivateTrailerOffset)) !=
          static_cast<long>(sizeof tail))
    rc = errno != 0 ? errno : EIO;
  if (rc == 0 && ::fstat(fd, &st) != 0) rc = errno;
  if (rc != 0) {
    ::unlink(filePath);
    ::close(fd);
    report_fallback("cannot fill", rc);
    return -1;
  }
  fileDev = st.st_dev;
  fileIno = st.st_ino;
  return fd;
}

bool storage_fits_pages() noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 && kPrivateFileBytes % static_cast<std::size_t>(page) == 0 &&
         reinterpret_cast<std::uintptr_t>(xtr_hdrP) % static_cast<std::uintptr_t>(page) == 0;
}

void* map_over_storage(int fd) noexcept {
  return ::mmap(xtr_hdrP, kPrivateFileBytes, PROT_READ | PROT_WRITE,
                MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0);
}

// The fork child's ring cut back to where it ended at the fork: entries the
// parent appended since then are the parent's, not part of the copy.  When
// the parent has wrapped over that place, the copy is left whole.
void cut_to_fork(byte_t* ring) noexcept {
  const std::uint32_t cap = XTR_PRIVATE_BUFFER_SIZE;
  const std::uint32_t begin = buf::Begin::get(ring);
  const std::uint32_t end = buf::End::get(ring);
  if (!endAtForkNoted) return;
  endAtForkNoted = false;
  if (begin > cap || end > cap || endAtFork > cap || endAtFork == end) return;
  const byte_t* data = ring + buf::kData;
  std::uint32_t pos = begin;
  // Every step passes an entry of at least 48 bytes, or the one wrap.
  for (std::uint32_t steps = 0; pos != end && steps <= cap / entry::kOverhead + 1; ++steps) {
    if (pos == endAtFork) {
      buf::End::set(ring, endAtFork);
      return;
    }
    const std::uint16_t length = load<std::uint16_t>(data + pos);
    if (length == kWrapMarker) {
      if (pos == 0) return;
      pos = 0;
      continue;
    }
    if (length < entry::kOverhead || pos + length > cap) return;
    pos += length;
  }
}

// A fork child in which the file could not be created: the ring, copied,
// goes back to process memory.
void back_to_memory() noexcept {
  void* tmp = ::mmap(nullptr, kPrivateFileBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (tmp == MAP_FAILED) return;  // the parent's mapping stays: better than none
  std::memcpy(tmp, xtr_hdrP, kPrivateRingBytes);
  if (::mremap(tmp, kPrivateFileBytes, kPrivateFileBytes, MREMAP_MAYMOVE | MREMAP_FIXED,
               xtr_hdrP) == MAP_FAILED)
    ::munmap(tmp, kPrivateFileBytes);
  privateFileOwner.store(0, std::memory_order_relaxed);
}

void fork_child() noexcept {
  if (privateFileOwner.load(std::memory_order_relaxed) == 0) return;
  endAtFork = buf::End::get(xtr_hdrP);
  endAtForkNoted = true;
}

// At a normal exit of the process that owns the file: removed unless asked
// to be kept, and only if the name still leads to our file.  The mapping
// stays, so a trace call made after this still lands somewhere.
[[gnu::destructor]] void remove_at_exit() noexcept {
  const int owner = privateFileOwner.load(std::memory_order_relaxed);
  if (owner == 0 || keepFile) return;
  if (owner != sys::process_id()) return;  // a fork child that never took over
  struct stat st {};
  if (::lstat(filePath, &st) == 0 && st.st_dev == fileDev && st.st_ino == fileIno)
    ::unlink(filePath);
}

[[gnu::constructor]] void register_fork_handler() noexcept {
  ::pthread_atfork(nullptr, nullptr, fork_child);
}

bool keep_requested() noexcept {
  const char* keep = std::getenv("QUILM_TRACE_PRIVATE_KEEP");
  return keep != nullptr && keep[0] != '\0' && std::strcmp(keep, "0") != 0;
}

}  // namespace

bool parse_start_time(const char* text, std::uint64_t& ticks) noexcept {
  // The program name (field 2) is in parentheses and may hold anything: the
  // fields after it start after its last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return false;
  const char* p = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 22) {
      if (*p < '0' || *p > '9') return false;
      std::uint64_t v = 0;
      for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
      }
      ticks = v;
      return true;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return false;
}

void private_file_arm() noexcept {
  const char* dir = std::getenv("QUILM_TRACE_PRIVATE_DIR");
  if (dir == nullptr || dir[0] == '\0') return;
  filePath[0] = '\0';
  const int n = std::snprintf(dirPath, sizeof dirPath, "%s", dir);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof dirPath) {
    std::printf(
        "Trace: the private buffer stays in process memory: the directory name in "
        "QUILM_TRACE_PRIVATE_DIR is too long\n");
    return;
  }
  if (!storage_fits_pages()) {
    report_fallback("the page size does not suit a file in", 0);
    return;
  }
  keepFile = keep_requested();
  const int pid = sys::process_id();
  const int fd = create_file(pid, 0, xtr_hdrP);
  if (fd < 0) return;
  void* at = map_over_storage(fd);
  const int err = errno;
  ::close(fd);
  if (at != xtr_hdrP) {
    // Arming has appended nothing yet: fresh zero pages are the buffer.
    ::mmap(xtr_hdrP, kPrivateFileBytes, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    ::unlink(filePath);
    report_fallback("cannot map", err);
    return;
  }
  privateFileOwner.store(pid, std::memory_order_relaxed);
}

void private_file_take_over(int pid) noexcept {
  // Signals are held off, so that a handler's trace call does not meet a
  // ring half replaced.
  sigset_t all, saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  {
    // The parent goes on appending to the ring it shares with this child
    // until the child's own file is mapped: the copy is checked against the
    // append count (create_file), and the child's own lock is free.
    const int fd = create_file(pid, privateFileOwner.load(std::memory_order_relaxed), xtr_hdrP);
    void* at = fd >= 0 ? map_over_storage(fd) : MAP_FAILED;
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (at == xtr_hdrP) {
      privateFileOwner.store(pid, std::memory_order_relaxed);
    } else {
      if (fd >= 0) {
        ::unlink(filePath);
        report_fallback("cannot map", err);
      }
      back_to_memory();
    }
    cut_to_fork(xtr_hdrP);
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace quavtrac
