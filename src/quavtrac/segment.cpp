/*
 * Judges a trace segment and its semaphore sets, mends the header's identifier fields, and writes
 * default criteria, escaped text, time stamps and empty component buffers. The segment's size has
 * to be checked first, because region_health reads the header without knowing a length. A key goes
 * through semaphore_set_of to check_semaphore_set, and the SemaphoreSet that comes back carries
 * the errno or the numbers that describe_semaphore_set puts into words. The state kept between
 * calls is one flag per identifier field, which limits the damage reports.
 */
#include "segment.hpp"

#include "lock.hpp"
#include "report.hpp"
#include "ring.hpp"
#include "sys.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quavtrac {

RegionHealth region_health(const byte_t* region) noexcept {
  // The cast only lets atomic_ref bind to the bytes; they are loaded here and never stored.
  auto* b = const_cast<byte_t*>(region);
  const byte_t first = std::atomic_ref<byte_t>(b[0]).load(std::memory_order_acquire);
  // Tested before the eyecatcher is compared, since a region still being created would otherwise
  // be taken for a foreign one.
  if (first == 0) return RegionHealth::Unfinished;
  // Only the 12 characters are compared; the padding up to 16 bytes plays no part.
  if (std::memcmp(region, kRegionEyecatcher, kRegionEyecatcherChars) != 0)
    return RegionHealth::Foreign;
  auto* init = reinterpret_cast<std::uint32_t*>(b + offsetof(xtr_hdr, initComplete));
  static_assert(offsetof(xtr_hdr, initComplete) % alignof(std::uint32_t) == 0);
  if (std::atomic_ref<std::uint32_t>(*init).load(std::memory_order_acquire) != 1)
    return RegionHealth::Unfinished;
  return RegionHealth::Sound;
}

bool segment_holds_layout(const shmid_ds& seg) noexcept {
  return seg.shm_segsz >= static_cast<std::size_t>(XTR_SHM_SIZE);
}

SemaphoreSet check_semaphore_set(int id, const shmid_ds& seg) noexcept {
  SemaphoreSet s;
  s.id = id;
  s.segUid = static_cast<unsigned>(seg.shm_perm.uid);
  s.segMode = seg.shm_perm.mode & 0777U;
  semid_ds ds{};
  if (sys::sem_stat(id, &ds) != 0) {
    // Taken at once, before another call can change errno; the fault below is chosen from this
    // copy.
    s.err = errno;
    // Removed between the look-up and now: as if it had not been found.
    s.fault = s.err == EINVAL || s.err == EIDRM ? SetFault::Absent : SetFault::Unreadable;
    return s;
  }
  s.uid = static_cast<unsigned>(ds.sem_perm.uid);
  s.mode = ds.sem_perm.mode & 0777U;
  if (ds.sem_nsems < 1) {
    s.fault = SetFault::NoSemaphore;
  } else if (s.mode != s.segMode) {
    // The mode is compared before the owner, so the owner test below can rely on both objects
    // having the same bits. With 0666 on both, the bit 0002 is set and the owners may differ; with
    // 0660 it is clear and the uids must match.
    s.fault = SetFault::Mode;
  } else if ((s.mode & 0002U) == 0 && s.uid != s.segUid) {
    s.fault = SetFault::Owner;
  } else {
    // Our operations leave either set at 0 or 1.
    s.value = sys::sem_value(id);
    s.fault = s.value > 1 ? SetFault::Value : SetFault::None;
  }
  return s;
}

SemaphoreSet semaphore_set_of(std::uint32_t key, const shmid_ds& seg) noexcept {
  // A count of 0 and no flags make this a look-up: it creates nothing and accepts a set of
  // whatever size, leaving the count to check_semaphore_set.
  const int id = sys::sem_get(key, 0, 0);
  if (id < 0) {
    SemaphoreSet s;
    s.err = errno;
    s.fault = SetFault::Absent;
    return s;
  }
  return check_semaphore_set(id, seg);
}

std::size_t describe_semaphore_set(const char* which, const SemaphoreSet& s, char* out,
                                   std::size_t cap) noexcept {
  int n = 0;
  switch (s.fault) {
    case SetFault::None:
      n = std::snprintf(out, cap, "the %s semaphore set (id=%d) is usable", which, s.id);
      break;
    case SetFault::Absent:
      n = std::snprintf(out, cap, "the %s semaphore set of the shared memory block does not exist",
                        which);
      break;
    case SetFault::Unreadable:
      n = std::snprintf(out, cap,
                        "the %s semaphore set (id=%d) of the shared memory block is not usable "
                        "(errno=%d %s)",
                        which, s.id, s.err, std::strerror(s.err));
      break;
    case SetFault::NoSemaphore:
      n = std::snprintf(out, cap,
                        "the %s semaphore set (id=%d) of the shared memory block has no semaphore",
                        which, s.id);
      break;
    case SetFault::Mode:
      n = std::snprintf(out, cap,
                        "the %s semaphore set (id=%d, uid %u) has the mode %03o, not the %03o of "
                        "the shared memory block; it was made by another program",
                        which, s.id, s.uid, s.mode, s.segMode);
      break;
    case SetFault::Owner:
      n = std::snprintf(out, cap,
                        "the %s semaphore set (id=%d) belongs to uid %u, not to the owner of the "
                        "shared memory block (uid %u)",
                        which, s.id, s.uid, s.segUid);
      break;
    case SetFault::Value:
      n = std::snprintf(out, cap,
                        "the %s semaphore set (id=%d, uid %u) holds the value %d, which the buffer "
                        "lock never takes; another program set it",
                        which, s.id, s.uid, s.value);
      break;
  }
  // snprintf returns the length the whole text would have had, so a cut text is reported as what
  // fits: 90 characters wanted with a cap of 64 give 63. A cap of 0 leaves here, before cap - 1
  // could wrap.
  if (n < 0 || cap == 0) return 0;
  return static_cast<std::size_t>(n) < cap ? static_cast<std::size_t>(n) : cap - 1;
}

namespace {
// How long a repair of the identifier fields waits for the buffer lock: a
// holder keeps it for microseconds; one that keeps it longer leaves the
// repair to the next attach.
constexpr std::uint32_t kRepairWaitMs = 100;
// Once per process and field.
std::atomic<bool> idReported[2] = {false, false};
}  // namespace

// Works in two passes: the first compares and reports without the lock, the second rewrites the
// fields marked in `wrong` under it. False means that damage was found, whether or not it could be
// mended.
bool repair_semaphore_ids(byte_t* region, int lockId, int eventId) noexcept {
  byte_t* const fields[2] = {hdr::LockSemId::at(region), hdr::EventSemId::at(region)};
  const int ids[2] = {lockId, eventId};
  bool agreed = true;
  bool wrong[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    const std::int32_t found = load<std::int32_t>(fields[i]);
    wrong[i] = ids[i] >= 0 && found != ids[i];
    if (!wrong[i]) continue;
    agreed = false;
    // The exchange lets a single thread report a field even when several find it damaged together.
    if (!idReported[i].exchange(true, std::memory_order_relaxed))
      report(nullptr,
             Report{Reporter::SemaphoreId, Repair::SemaphoreId, i,
                    static_cast<std::uint32_t>(found), static_cast<std::uint32_t>(ids[i]), 0});
  }
  // Sound fields end the call here, so the usual case never touches the buffer lock.
  if (agreed) return true;
  // Waiting for the lock and releasing it may change errno, which the caller should find as it
  // was.
  const int savedErrno = errno;
  // Without the lock the fields stay wrong; a later call compares them again, but does not report
  // them again.
  if (lock_within(kRepairWaitMs, nullptr) == LockWait::Held) {
    for (int i = 0; i < 2; ++i)
      if (wrong[i]) store<std::int32_t>(fields[i], ids[i]);
    (void)unlock_within();
  }
  errno = savedErrno;
  return false;
}

std::size_t escape_bytes(const byte_t* p, std::size_t n, char* out, std::size_t cap) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const byte_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      // One byte is always kept for the NUL written after the loop.
      if (k + 1 >= cap) break;
      out[k++] = static_cast<char>(c);
    } else {
      // An escape takes four bytes and the NUL a fifth: with k at 0 a cap of 5 holds it and a cap
      // of 4 stops here. That is why escaped_capacity(1) is 5.
      if (k + 4 >= cap) break;
      out[k++] = '\\';
      out[k++] = 'x';
      out[k++] = kHex[c >> 4];
      out[k++] = kHex[c & 0x0F];
    }
  }
  out[k] = '\0';
  return k;
}

void write_default_criteria(byte_t* region) noexcept {
  for (std::size_t i = 0; i < kCriteriaLines; ++i) {
    byte_t* line = criterion_line(region, i);
    std::memset(line + crit::kPrefix, ' ', kTagChars);
    std::memset(line + crit::kClassFlag, ' ', kClassCount);
  }
  byte_t* line0 = criterion_line(region, 0);
  line0[crit::kPrefix] = '*';
  line0[crit::kClassFlag + 0] = '+';
  line0[crit::kClassFlag + 1] = '+';
}

void printed_local_stamp(std::int64_t sec, char (&out)[kPrintedStampChars + 5]) noexcept {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tmv{};
  // The limit of 20 is the 19 characters and the NUL. A stamp in the year 10000 has 20 characters,
  // so strftime returns 0 and the raw seconds are written instead.
  if (::localtime_r(&t, &tmv) != nullptr &&
      std::strftime(out, kPrintedStampChars + 1, "%F@%T", &tmv) != 0)
    return;
  // A 64-bit value has at most 20 digits, which fit the 24 bytes with their NUL; a negative `sec`
  // prints as its large unsigned form.
  std::snprintf(out, sizeof out, "%010lu", static_cast<unsigned long>(sec));
}

RingRef component_ring_at_layout(xtr_hdr* h, int id) noexcept {
  // The id is not checked here: 98 gives index 0 and 99 gives 1, and another id would index
  // outside the tables.
  const auto index = static_cast<std::size_t>(id - XTR_COMPONENT_BUFFER_FIRST);
  byte_t* ring = reinterpret_cast<byte_t*>(h) + hdr::kCompArea + kComponentOffsets[index];
  return RingRef{ring + buf::kData,
                 componentBufferSizes[index],
                 buf::Begin::at(ring),
                 buf::End::at(ring),
                 nullptr,
                 id,
                 componentBufferSizes[index]};
}

void clear_component_ring(const RingRef& ring) noexcept {
  store<std::uint32_t>(ring.end, load<std::uint32_t>(ring.begin));
  // The two bytes after `cap` are zeroed as well, so the ring's memory must reach that far.
  std::memset(ring.data, 0, static_cast<std::size_t>(ring.cap) + 2u);
  // With begin 400 and end 900, the pair goes to 400/400, then 400/0, then 0/0. At 400/0 a reader
  // meets the zeroed length at 400, wraps to 0 and is at the end; storing `begin` first would give
  // 0/400, a stretch of zeros that looks like entries.
  store<std::uint32_t>(ring.end, 0);
  store<std::uint32_t>(ring.begin, 0);
}

}  // namespace quavtrac
