// The heap record file: what libquavtrac-heap.so writes in record mode and
// `quavtrac memcalls record` / `quavtrac memcalls report` read back.
//
// One file per process image (a fork child and an image started by exec
// write files of their own).  Little-endian, in this layout:
//
//   offset 0      file header, kHeaderBytes: magic, version, pid, ppid,
//                 image, clocks at the start and at the end, how it ended,
//                 the executable's path
//   kHeaderBytes  chunk 0, kChunkBytes
//   ...           chunk 1, 2, ... each claimed whole by one thread
//
// The writer maps the file shared and writes records straight into it, so
// every record is in the kernel's page cache as soon as it is written: a
// process killed with SIGKILL, or replaced by exec, leaves every record it
// completed.  A thread owns one chunk at a time and takes the next from a
// process-wide counter when it is full, so no call takes a lock or makes a
// system call.  A chunk is self-delimiting: its header gives the bytes of
// records it holds (`used`, stored after each record is complete) and, once
// sealed (when full, at exit, on a fatal signal), the bytes the checksum
// covers and the checksum.  A reader takes a chunk's records up to `used`,
// checks the sealed part against its checksum, and decodes only what parses;
// a chunk that fails is reported, never skipped silently.
//
// Records are varints (LEB128); signed deltas are zigzagged.  Every chunk is
// decoded on its own: the time stamp starts from the chunk's base, the call
// site and the pointer from 0.  The record of one heap call:
//
//   tag (kind)  dt  dpc  dptr  [size]  [number]  ...   see Kind
//
// dt: stamp minus the previous stamp of the chunk (an allocation is stamped
// after its C library call, a free before it, a realloc after); dpc: the caller's address
// (return address - 1) minus the previous record's; dptr: the resulting
// pointer minus the previous record's pointer.  A module record names the
// object that a later address falls in (its path, where it is mapped), once
// per object and process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pelkmemdebug::record {

inline constexpr char kMagic[8] = {'Q', 'H', 'E', 'A', 'P', 'R', 'E', 'C'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kHeaderBytes = 4096;
inline constexpr std::uint32_t kChunkBytes = 64 * 1024;
inline constexpr std::uint32_t kChunkHeadBytes = 64;
inline constexpr std::uint32_t kChunkMagic = 0x4B434851;  // "QHCK"
inline constexpr std::uint32_t kMaxPath = 1024;           // a module record's path, at most
inline constexpr std::uint32_t kMaxRecordBytes = 80;      // any heap call's record, at most

// Offsets in the file header.
namespace header {
inline constexpr std::size_t kMagicAt = 0;         // char[8]
inline constexpr std::size_t kVersionAt = 8;       // u32
inline constexpr std::size_t kHeaderBytesAt = 12;  // u32
inline constexpr std::size_t kChunkBytesAt = 16;   // u32
inline constexpr std::size_t kPidAt = 20;          // u32
inline constexpr std::size_t kPpidAt = 24;         // u32
inline constexpr std::size_t kImageAt = 28;        // u32: 1, or 2, 3... for images started by exec
inline constexpr std::size_t kStartRealAt = 32;    // u64: CLOCK_REALTIME, ns
inline constexpr std::size_t kStartMonoAt = 40;    // u64: CLOCK_MONOTONIC, ns
inline constexpr std::size_t kStartTicksAt = 48;   // u64: the stamp clock
inline constexpr std::size_t kClockAt = 56;        // u32: Clock
inline constexpr std::size_t kEndAt = 60;          // u32: End, written last
inline constexpr std::size_t kEndValueAt = 64;     // i32: exit status or signal
inline constexpr std::size_t kForkTicksAt = 68;    // u64: a fork child: the parent's stamp at fork
inline constexpr std::size_t kDroppedAt = 76;      // u64: calls made but not recorded
inline constexpr std::size_t kEndMonoAt = 84;      // u64: at the end
inline constexpr std::size_t kEndTicksAt = 92;     // u64: at the end
inline constexpr std::size_t kExeAt = 128;         // the executable's path, NUL-terminated
}  // namespace header

// Offsets in a chunk header.
namespace chunk {
inline constexpr std::size_t kMagicAt = 0;       // u32 kChunkMagic
inline constexpr std::size_t kUsedAt = 4;        // u32: record bytes, stored after each record
inline constexpr std::size_t kTidAt = 8;         // u32
inline constexpr std::size_t kSeqAt = 12;        // u32: the thread's chunks counted from 0
inline constexpr std::size_t kBaseTicksAt = 16;  // u64: stamp when claimed
inline constexpr std::size_t kBaseMonoAt = 24;   // u64: CLOCK_MONOTONIC when claimed, ns
inline constexpr std::size_t kSealedAt = 32;     // u32: record bytes the checksum covers
inline constexpr std::size_t kChecksumAt = 36;   // u32
}  // namespace chunk

enum class Clock : std::uint32_t { Tsc = 1, MonotonicNs = 2 };

enum class End : std::uint32_t {
  Running = 0,    // no end written: still running, killed, or replaced by exec
  Exit = 1,       // exit() or a return from main (value: the status)
  QuickExit = 2,  // _exit (value: the status)
  Signal = 3,     // a fatal signal (value: its number)
};

enum class Kind : std::uint8_t {
  Malloc = 1,   // dt dpc dptr size
  Calloc = 2,   // dt dpc dptr number size
  Realloc = 3,  // dt dpc dold dnew size dt_after: dold from the previous pointer, dnew from old
  Free = 4,     // dt dpc dptr
  Strdup = 5,   // dt dpc dptr size (the copy's length + 1)
  Aligned = 6,  // dt dpc dptr size alignment: memalign, posix_memalign, aligned_alloc, valloc
  Module = 7,   // start end bias pathlength path: an object mapped at [start, end)
};

// ---- byte access -----------------------------------------------------------------

inline std::uint32_t load32(const void* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load64(const void* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store32(void* p, std::uint32_t v) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store64(void* p, std::uint64_t v) noexcept { std::memcpy(p, &v, sizeof v); }

inline std::uint64_t zigzag(std::int64_t v) noexcept {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) noexcept {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Writes v at p; returns the byte after it (at most 10 bytes).
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Reads a varint from [p, end); false when it runs past end or past 10 bytes.
inline bool get_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) noexcept {
  v = 0;
  for (int shift = 0; shift < 70 && p < end; shift += 7) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The chunk checksum: 32-bit Fletcher sums over the bytes, folded.  Cheap,
// and it catches a block torn or overwritten after it was sealed.
inline std::uint32_t checksum(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t a = 1, b = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a += load32(p + i);
    b += a;
    if ((i & 0xFFFC) == 0xFFFC) {
      a %= 0xFFFFFFFBULL;
      b %= 0xFFFFFFFBULL;
    }
  }
  for (; i < n; ++i) {
    a += p[i];
    b += a;
  }
  a %= 0xFFFFFFFBULL;
  b %= 0xFFFFFFFBULL;
  return static_cast<std::uint32_t>(a ^ (b << 16) ^ (b >> 16));
}

}  // namespace pelkmemdebug::record
