// What the library and the tool both know about the trace region beyond its
// field records: the names of the small numbers of the layout, the region's
// eyecatcher and health, the default criteria lines and the prefix rule of a
// line, the local-time form of a printed line, and the crash-ordered clear of
// a component buffer.  One definition each, used by arming, the criteria
// build, the print, the filtered fetch and the command-line tool.
#pragma once

#include <sys/sem.h>
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>

#include "quavtrac.h"
#include "region.hpp"

namespace quavtrac {

struct RingRef;  // ring.hpp

// ---- the head of a trace text ----------------------------------------------------
inline constexpr std::size_t kHeadChars = 8;   // the component tag and the class letter
inline constexpr std::size_t kTagChars = 7;    // the component tag; also a line's prefix
inline constexpr std::size_t kClassAt = 7;     // index of the class letter
inline constexpr std::size_t kClassCount = 4;  // T, F, D, L
inline constexpr std::size_t kCriteriaLines = 10;
static_assert(kTagChars + 1 == kHeadChars && kClassAt == kTagChars);
static_assert(sizeof(xtr_criterion{}.prefix) >= kTagChars);
static_assert(sizeof(xtr_criterion{}.classFlag) == kClassCount);

// A fetched line takes `length` - 11 bytes: the 48 bytes of entry overhead
// become a 36-character head and a NUL.
inline constexpr std::uint32_t kLineSizeShrink = 11;
[[nodiscard]] constexpr std::uint32_t line_size_of(std::uint32_t length) noexcept {
  return length - kLineSizeShrink;
}

// ---- the region's eyecatcher and health ------------------------------------------
inline constexpr char kRegionEyecatcher[16] = "TRACE BUFFER";
inline constexpr std::size_t kRegionEyecatcherChars = 12;
inline constexpr std::size_t kEyecatcherBytes = 16;
// The private buffer's eyecatcher, NUL-padded to 16 bytes (14 characters).
inline constexpr char kPrivateEyecatcher[16] = "TRACE BUFFER_P";
// A component buffer's eyecatcher: formatted with its id, NUL-padded to 16.
inline constexpr char kComponentEyecatcherFormat[] = "TRACE BUF %d";

enum class RegionHealth {
  Sound,       // eyecatcher "TRACE BUFFER" and initComplete 1
  Unfinished,  // first byte 0 (creation running or failed), or initComplete not yet 1
  Foreign,     // another eyecatcher
};

// The health of an attached region of at least XTR_SHM_SIZE bytes.  The first
// byte and initComplete are read with acquire order, pairing with the
// creator's release stores, so that a Sound region's contents are visible.
[[nodiscard]] RegionHealth region_health(const byte_t* region) noexcept;

// Writes `n` bytes of the segment as text that cannot disturb a terminal or a
// log: a printable ASCII byte (0x20 to 0x7E) as it is, except the backslash;
// the backslash and every other byte as "\xNN" with upper-case digits, so the
// text reads back unambiguously.  An escape that would not fit whole is left
// out with everything after it.  Always NUL-terminated within `cap`
// (cap >= 1); returns the length written.
std::size_t escape_bytes(const byte_t* p, std::size_t n, char* out, std::size_t cap) noexcept;
// Room for escaping `n` bytes, NUL included.
[[nodiscard]] constexpr std::size_t escaped_capacity(std::size_t n) noexcept { return 4 * n + 1; }

// ---- the segment and its semaphore sets: one answer to each question ---------------
//
// Arming (the creator and every attacher) and the tool ask the same questions
// of the same objects, through these functions alone:
//   - Does the segment hold the layout?             segment_holds_layout
//   - Is its content finished, and ours?             region_health
//   - Which semaphore set is the lock's, the event's? semaphore_set_of
//   - Do the header's identifier fields agree?       repair_semaphore_ids
// The identifiers that matter are the ones the keys name (semget): the header
// fields lockSemId and eventSemId are written for other readers and are
// never followed, so a value another user writes there is damage to repair,
// not a set to use.

// The segment's size, from IPC_STAT, before a byte of it is read.
[[nodiscard]] bool segment_holds_layout(const shmid_ds& seg) noexcept;

// Why a set is not the one to use.
enum class SetFault : std::uint8_t {
  None,         // usable
  Absent,       // no set under the key (removed, or never made)
  Unreadable,   // IPC_STAT failed: `err`
  NoSemaphore,  // a set of no semaphore
  Mode,         // permission bits other than the segment's
  Owner,        // not world-writable, and another owner than the segment's
  Value,        // a value that the buffer lock never takes (above 1)
};

// A semaphore set as checked against its segment.
struct SemaphoreSet {
  int id = -1;  // the set the key names (-1 when Absent)
  SetFault fault = SetFault::Absent;
  int err = 0;  // errno of the failing call (Absent, Unreadable)
  unsigned uid = 0, mode = 0, segUid = 0, segMode = 0;
  int value = 0;
  [[nodiscard]] bool usable() const noexcept { return fault == SetFault::None; }
};

// The set under `key` (XTR_SHM_KEY for the lock, XTR_EVENT_SEM_KEY for the
// event), checked against the segment `seg`: it must have a semaphore, the
// segment's permission bits, the segment's owner unless those bits let every
// local user alter it anyway, and a value of 0 or 1.
[[nodiscard]] SemaphoreSet semaphore_set_of(std::uint32_t key, const shmid_ds& seg) noexcept;
// The same checks of the set `id`, which semget(key) has just returned.
[[nodiscard]] SemaphoreSet check_semaphore_set(int id, const shmid_ds& seg) noexcept;

// The words for a set that is not usable, without a prefix or a newline:
// `which` is "lock" or "event".  Returns the length (at most cap - 1).
std::size_t describe_semaphore_set(const char* which, const SemaphoreSet& set, char* out,
                                   std::size_t cap) noexcept;

// Compares the header's lockSemId and eventSemId with the sets the keys name
// (an id below 0 is not compared) and repairs a field that disagrees, under
// the buffer lock when it is obtained within a short wait.  Each field's
// damage is reported once per process, through the rate-limited report sink
// ("Trace: Invalid pxtr_hdr->lockSemId=..."); it is never a failure.  True
// when both fields agreed.
bool repair_semaphore_ids(byte_t* region, int lockId, int eventId) noexcept;

// ---- criteria lines ---------------------------------------------------------------

// The line `i` (0 to 9) of a region.
[[nodiscard]] inline byte_t* criterion_line(byte_t* region, std::size_t i) noexcept {
  return region + hdr::kCriteria + i * crit::kSize;
}

// Writes the lines a region is created with: line 0 prefix "*" and flags
// "++  " (classes T and F), lines 1 to 9 not in use (blank prefix and flags).
// Ids and reserved bytes are left as they are.
void write_default_criteria(byte_t* region) noexcept;

// The prefix rule of a line: a lower-case letter counts as its upper case,
// and the effective prefix is the leading run of characters from '0' to 'Z'.
[[nodiscard]] constexpr byte_t prefix_char(byte_t c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<byte_t>(c - 'a' + 'A') : c;
}
[[nodiscard]] constexpr bool in_prefix_range(byte_t c) noexcept { return c >= '0' && c <= 'Z'; }
// Length of the effective prefix of the `n` (at most kTagChars) characters at `p`.
[[nodiscard]] constexpr std::size_t effective_prefix_length(const char* p, std::size_t n) noexcept {
  std::size_t len = 0;
  while (len < n && len < kTagChars && in_prefix_range(prefix_char(static_cast<byte_t>(p[len]))))
    ++len;
  return len;
}

// ---- the printed line's local time -----------------------------------------------

// Width of the local "%F@%T" stamp of a printed line.
inline constexpr std::size_t kPrintedStampChars = 19;
// Writes the local "%F@%T" form of `sec` into `out`, or the raw seconds
// ("%010lu") when localtime cannot convert it or the year is too wide.
void printed_local_stamp(std::int64_t sec, char (&out)[kPrintedStampChars + 5]) noexcept;

// ---- component buffers ------------------------------------------------------------

// A component buffer (98 or 99) at the place the layout fixes, never one that
// compOffset names: for readers that must not trust or change the segment's
// offsets.  Its id is set for the reports of the walk.
[[nodiscard]] RingRef component_ring_at_layout(xtr_hdr* h, int id) noexcept;

// Empties a component buffer so that a caller killed at any point leaves a
// ring that walks cleanly: empty first (end at begin), then zeroed, and `end`
// returns to 0 before `begin` does, so the one state in between, begin on a
// zeroed length, is a wrap marker that leads to `end`.  The caller holds the
// buffer lock.
void clear_component_ring(const RingRef& ring) noexcept;

}  // namespace quavtrac
