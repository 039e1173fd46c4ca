// The private buffer in a file of its own (opt-in, QUILM_TRACE_PRIVATE_DIR):
// the file's layout, which the tool reads back, and the hooks of arming and
// of the identity cache.
//
// The file holds, from offset 0, exactly the bytes of the private buffer
// xtr_hdrP (an xtr_buf head and its data area), followed by a trailer that
// names the process.  The file is mapped shared over xtr_hdrP itself, so the
// trace path appends to it through the same address, under the same lock,
// with no instruction more than before: after a crash or a SIGKILL the file
// holds every entry whose append finished.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "internal.hpp"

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
inline constexpr std::size_t kSize = 68;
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
