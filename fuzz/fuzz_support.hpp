// What the fuzz targets share besides the input extractor: a private IPC
// namespace, standard output kept in memory so that the library's repair
// reports can be counted, a heap-allocated trace region, and an independent
// reading of the ring invariants.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quavtrac.h"
#include "region.hpp"
#include "ring.hpp"

namespace qtr_fuzz {

// A failed check: the message and an abort, which libFuzzer reports as a
// crash with the input that caused it.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) [[unlikely]]
    fail(what);
}

namespace detail {
inline bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}
}  // namespace detail

// Moves the process into a fresh IPC namespace (as root; otherwise inside a
// new user namespace), so that every segment and semaphore it creates or
// names is its own.  Exits when neither is possible: a target that arms or
// takes the lock must never reach the host's trace segment.
inline void enter_private_ipc_namespace() {
  if (::unshare(CLONE_NEWIPC) == 0) return;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWIPC) == 0) {
    detail::write_file("/proc/self/setgroups", "deny");
    detail::write_file("/proc/self/uid_map",
                       std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    detail::write_file("/proc/self/gid_map",
                       std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    return;
  }
  std::fprintf(stderr, "cannot enter a private IPC namespace (%s); refusing to run\n",
               std::strerror(errno));
  std::exit(2);
}

// Standard output goes to an in-memory file for the life of the process.
// libFuzzer writes to standard error, so its own output is unaffected.
class StdoutSink {
 public:
  static void install() {
    std::fflush(stdout);
    int fd = ::memfd_create("qtr-fuzz-stdout", MFD_CLOEXEC);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) fail("cannot redirect standard output");
    ::close(fd);
  }
  // Bytes written to standard output so far (after a flush).
  static off_t written() {
    std::fflush(stdout);
    return ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
  }
  // Forgets what was written, so that the file does not grow without end.
  static void clear() {
    std::fflush(stdout);
    if (::ftruncate(STDOUT_FILENO, 0) == 0) ::lseek(STDOUT_FILENO, 0, SEEK_SET);
  }
};

// The trace region on the heap, exactly XTR_SHM_SIZE bytes, so that a read or
// write one byte past its end is an overrun AddressSanitizer reports.
inline quavtrac::byte_t* allocate_region() {
  auto* p = static_cast<quavtrac::byte_t*>(std::calloc(1, XTR_SHM_SIZE));
  if (p == nullptr) fail("cannot allocate the region");
  return p;
}

// The region as creation leaves the component buffers: their offsets, names
// and sizes; everything else zero.
inline void lay_out_components(quavtrac::byte_t* b) {
  using namespace quavtrac;
  for (int i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; ++i) {
    const auto index = static_cast<std::size_t>(i);
    store<std::uint32_t>(b + hdr::kCompOffset + 4 * index, kComponentOffsets[index]);
    byte_t* ring = b + hdr::kCompArea + kComponentOffsets[index];
    char name[16] = "TRACE BUF 98";
    name[11] = static_cast<char>('8' + i);
    std::memcpy(ring, name, sizeof name);
    buf::Size::set(ring, componentBufferSizes[index]);
  }
}

// How a ring reads by its invariants, worked out here independently of the
// library's walk.  `damaged` is what the library's walk reports and repairs;
// a ring that is not damaged has a chain that arrives at `end`.
struct RingState {
  bool offsets_ok = false;  // begin <= C and end <= C
  bool damaged = false;
  std::uint32_t entries = 0;
  std::uint32_t last_pos = 0;  // of the newest entry, when entries > 0
};

inline RingState read_ring(const quavtrac::RingRef& r) {
  using namespace quavtrac;
  RingState s;
  const auto begin = load<std::uint32_t>(r.begin);
  const auto end = load<std::uint32_t>(r.end);
  if (begin > r.cap || end > r.cap) return s;
  s.offsets_ok = true;
  bool wrapped = false;
  std::uint32_t pos = begin;
  while (pos != end) {
    const auto length = load<std::uint16_t>(r.data + pos);
    if (length == 0) {
      if (pos == 0 || wrapped || end >= begin) {
        // A marker at 0 leads back to itself; a second wrap, or a wrap where
        // the chain may not wrap.
        s.damaged = true;
        return s;
      }
      wrapped = true;
      pos = 0;
      continue;
    }
    const std::uint32_t limit = (wrapped || end >= begin) ? end : r.cap;
    if (length < entry::kOverhead || pos + length > limit) {
      s.damaged = true;
      return s;
    }
    ++s.entries;
    s.last_pos = pos;
    pos += length;
  }
  return s;
}

}  // namespace qtr_fuzz
