// The private buffer in a file of its own (opt-in, QUILM_TRACE_PRIVATE_DIR):
// the file's layout, which the tool reads back, and the hooks of arming and
// of the identity cache.
//
// The file holds, from offset 0, exactly the bytes of the private buffer
// xtr_hdrP (an xtr_buf head and its data area), followed by a trailer that
// names the process.  The file is mapped shared over xtr_hdrP itself, so the
// trace path appends to it through the same address, under the same
// process-local lock, with no instruction more than before: after a crash or
// a SIGKILL the file holds every entry whose append finished.  A reader in
// another process cannot take that lock: it copies the file between two
// reads of the trailer's append count (trailer::kAppends).
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "arm.hpp"

namespace quavtrac {

// ---- the file ------------------------------------------------------------------

// The trailer follows the ring at this offset (the ring's 262,174 bytes,
// rounded up to 8).
inline constexpr std::size_t kPrivateTrailerOffset = (kPrivateRingBytes + 7) & ~std::size_t{7};

inline constexpr char kPrivateFileMagic[16] = "QUAVTRAC PRIV 1";  // 15 characters and a NUL
inline constexpr std::uint32_t kPrivateFileVersion = 1;

// All fields are written through store() at their offsets; a reader takes
// each as untrusted.
namespace trailer {
inline constexpr std::size_t kMagic = 0;       // char[16]
inline constexpr std::size_t kVersion = 16;    // u32
inline constexpr std::size_t kRingBytes = 20;  // u32: bytes of the ring before the trailer
inline constexpr std::size_t kPid = 24;        // i32: the process that writes the file
inline constexpr std::size_t kUid = 28;        // u32: its effective user
inline constexpr std::size_t kStartTime = 32;  // u64: its start time, clock ticks after boot
inline constexpr std::size_t kCreated = 40;    // i64: seconds since the epoch at creation
inline constexpr std::size_t kParentPid = 48;  // i32: 0, or the parent whose ring it copied
inline constexpr std::size_t kComm = 52;       // char[16]: the program name, NUL-padded
// u64, 8-aligned: the append count.  The writer makes it odd before it
// changes the ring and even again once the append is complete, so a reader
// in another process that finds the same even count before and after its
// copy has a copy of no half-done append.  A count that stays odd belongs to
// a writer that died in an append: the copy is then walked with its repairs.
// A file of an older writer holds 0 there for ever.
inline constexpr std::size_t kAppends = 72;
inline constexpr std::size_t kSize = 80;
}  // namespace trailer

// Bytes of the file and of its mapping: ring and trailer, rounded up to the
// page.  xtr_hdrP spans exactly this, page aligned, so the mapping replaces
// nothing but the private buffer.
inline constexpr std::size_t kPrivatePage = 4096;
inline constexpr std::size_t kPrivateFileBytes =
    (kPrivateTrailerOffset + trailer::kSize + kPrivatePage - 1) & ~(kPrivatePage - 1);
static_assert(kPrivateFileBytes == kPrivateStorageBytes,
              "xtr_hdrP spans the mapping of the private file");

// File names: "quavtrac-PID-STARTTIME.ring".
inline constexpr char kPrivateFilePrefix[] = "quavtrac-";
inline constexpr char kPrivateFileSuffix[] = ".ring";

// Field 22 of /proc/PID/stat (`stat_text`, NUL-terminated): the start time
// in clock ticks; false when the text does not hold it.
bool parse_start_time(const char* stat_text, std::uint64_t& ticks) noexcept;

// The append count of the private buffer, in the trailer of its storage
// whether or not a file is mapped over it.  Only holders of the private lock
// write it.
[[gnu::always_inline]] inline std::atomic_ref<std::uint64_t> private_appends() noexcept {
  static_assert((kPrivateTrailerOffset + trailer::kAppends) % 8 == 0);
  return std::atomic_ref<std::uint64_t>(
      *reinterpret_cast<std::uint64_t*>(xtr_hdrP + kPrivateTrailerOffset + trailer::kAppends));
}

// The fences that order the count against the ring's bytes, for a reader in
// another process.  ThreadSanitizer does not model fences (and sees no other
// process): in its builds they are left out, and the private lock orders
// the threads of the process.
[[gnu::always_inline]] inline void appends_fence(
    [[maybe_unused]] std::memory_order order) noexcept {
#if !defined(QTR_TSAN)
  std::atomic_thread_fence(order);
#endif
}

// Around one append to the private buffer (the caller holds its lock): the
// count odd while the ring changes, even after.
class PrivateAppend {
 public:
  [[gnu::always_inline]] PrivateAppend() noexcept
      : odd_(private_appends().load(std::memory_order_relaxed) | 1U) {
    private_appends().store(odd_, std::memory_order_relaxed);
    appends_fence(std::memory_order_release);
  }
  [[gnu::always_inline]] ~PrivateAppend() {
    private_appends().store(odd_ + 1, std::memory_order_release);
  }
  PrivateAppend(const PrivateAppend&) = delete;
  PrivateAppend& operator=(const PrivateAppend&) = delete;

 private:
  std::uint64_t odd_;
};

// A consistent copy of a ring that another process may be appending to,
// made by `copy` (from memory or from the file) between two reads of the
// append count by `count`: while the count is odd (an append in progress)
// the attempt only yields, and while it moves during the copy the copy is
// made again, at most `attempts` times in all.  True when a copy met no
// append.  False when `copy` failed, or when the bound was reached: the last
// attempt copies whatever the count says, and that copy stays for the walk
// and its repairs (a writer that died in an append leaves the count odd).
template <class Count, class Copy>
bool copy_consistent(Count&& count, Copy&& copy, int attempts) noexcept {
  for (int i = 0; i < attempts; ++i) {
    const bool last = i + 1 == attempts;
    const std::uint64_t before = count();
    if ((before & 1U) != 0 && !last) {
      ::sched_yield();
      continue;
    }
    appends_fence(std::memory_order_acquire);
    if (!copy()) return false;
    appends_fence(std::memory_order_acquire);
    if ((before & 1U) == 0 && count() == before) return true;
  }
  return false;
}

// ---- hooks ---------------------------------------------------------------------

// Arming, before the private buffer's head is written: with
// QUILM_TRACE_PRIVATE_DIR set, maps the private buffer onto a new file in
// that directory; on any failure the buffer stays in process memory and one
// "Trace: " message says why.  Without the variable it does nothing.
void private_file_arm() noexcept;

// The process whose file is mapped over the private buffer; 0 when the
// buffer is in process memory.
extern std::atomic<int> privateFileOwner;
void private_file_take_over(int pid) noexcept;

// The identity page calls this when it is filled, in a new process or in a
// child of any kind, before any thread of it appends or reads: a child
// whose private buffer is still its parent's mapping gets a file of its own
// holding a copy of the ring.  The child's other threads wait for the page.
inline void private_file_after_fork(int pid) noexcept {
  const int owner = privateFileOwner.load(std::memory_order_relaxed);
  if (owner != 0 && owner != pid) [[unlikely]]
    private_file_take_over(pid);
}

}  // namespace quavtrac
