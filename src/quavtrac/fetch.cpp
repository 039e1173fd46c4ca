// The fetches: xtr_fetch over the main buffer with its window rule, and the
// filtered fetches over any one ring.  Both take the buffer lock for the whole
// of their work, walk the ring once to count and repair it, then once more to
// drop the oldest lines that do not fit and copy the rest into the caller's
// buffer as fetched lines.
#include "fetch.hpp"

#include <atomic>
#include <cstring>
#include <optional>

#include "arm.hpp"
#include "digits.hpp"
#include "identity.hpp"
#include "lock.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "segment.hpp"

namespace quavtrac {
namespace {

inline constexpr std::int64_t kFirstUnshownSecond = 10'000'000'000;

// Which entries of the ring a fetch returns: the `window` matching entries
// counted by the first walk, of which the oldest are dropped until the lines
// of the rest take at most the capacity.
struct Window {
  std::uint32_t entries = 0;  // matching entries in the window
  std::uint64_t bytes = 0;    // their line sizes, added up
};

// What the second walk stored: its lines and the bytes they take.
struct Copied {
  std::uint32_t lines = 0;
  std::uint32_t bytes = 0;
};

// The second walk: passes over entries that do not match, drops the oldest
// matching ones while the window's bytes exceed `capacity`, then copies the
// lines of the remaining window entries to `out`.
template <class Match>
Copied skip_and_copy(const RingRef& ring, Reader reader, const Match& match, Window w, char* out,
                     std::uint32_t capacity, Reports* reports) noexcept {
  std::uint64_t excess = w.bytes > capacity ? w.bytes - capacity : 0;
  std::uint32_t remaining = w.entries;
  std::uint32_t used = 0;
  std::uint32_t lines = 0;
  walk_ring(
      ring, reader,
      [&](const EntryView& e) {
        if (remaining == 0 || !match(e)) return;
        --remaining;
        const std::uint32_t size = e.line_size();
        if (excess != 0) {
          excess = excess >= size ? excess - size : 0;
          return;
        }
        // The count under the same hold of the lock already sized the window to
        // the capacity; the bound here only keeps the copy inside the buffer.
        const std::uint32_t written = write_fetched_line(e, out + used, capacity - used);
        if (written == 0) {
          remaining = 0;
          return;
        }
        used += written;
        ++lines;
      },
      reports);
  return {lines, used};
}

// The caller's buffer reads as zero past the lines: only the bytes no line
// took are cleared, after the lock is released.
void zero_tail(char* buf, std::uint32_t capacity, const Copied& copied) noexcept {
  if (capacity > copied.bytes) std::memset(buf + copied.bytes, 0, capacity - copied.bytes);
}

}  // namespace

std::uint32_t write_fetched_line(const EntryView& e, char* out, std::size_t cap) noexcept {
  const std::uint32_t size = e.line_size();
  if (cap < size) return 0;

  // "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT ": the digits written in place, as
  // the formatter's "%lu" right-aligned in ten zeros and its "%08lX" make them.
  const std::int64_t sec = e.sec();
  if (sec < 0 || sec >= kFirstUnshownSecond) {
    std::memcpy(out, "9999999999", 10);
  } else {
    put_fixed_decimal<2>(out, static_cast<std::uint32_t>(sec / 100'000'000));
    put_fixed_decimal<8>(out + 2, static_cast<std::uint32_t>(sec % 100'000'000));
  }
  out[10] = '.';
  // Of a damaged count, the last six digits of its "%lu".
  put_fixed_decimal<6>(
      out + 11, static_cast<std::uint32_t>(static_cast<std::uint64_t>(e.usec()) % 1'000'000u));
  out[17] = ' ';
  put_fixed_hex8(out + 18, static_cast<std::uint32_t>(e.pid()));
  out[26] = ':';
  put_fixed_hex8(out + 27, static_cast<std::uint32_t>(e.tid()));
  out[35] = ' ';

  // The text is copied from the ring by its length; a NUL inside it (only a
  // damaged entry has one) would end the line early, so blanks take its place
  // and that of everything after it.
  const std::uint32_t n = e.text_length();
  const char* text = e.text();
  const void* nul = std::memchr(text, 0, n);
  const std::size_t kept = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : n;
  char* dst = out + kLineHeadSize;
  std::memcpy(dst, text, kept);
  std::memset(dst + kept, ' ', n - kept);
  dst[n] = '\0';
  return size;
}

int xtr_fetch_pid_tid_clr_opt(char* pBuf, std::uint32_t uSize, int pid, int tid, int id, int clrOpt,
                              std::uint32_t* puStatus) noexcept {
  if (!armed.load(std::memory_order_acquire) && arm_trace() != 0) return 2;
  if (id != 0 && !is_component_id(id)) {
    *puStatus = 2;
    return 2;
  }
  *puStatus = 0;
  Reports reports;  // printed after the lock is released
  Copied copied;
  {
    // The private buffer of this process is read under its own lock, every
    // other ring under the buffer lock.
    const bool own = !is_component_id(id) && pid == current_pid();
    std::optional<PrivateLock> privateLock;
    std::optional<BufferLock> bufferLock;
    if (own)
      privateLock.emplace(PrivateLock::Use::Fetch);
    else
      bufferLock.emplace(BufferLock::Wait::Fetch);
    if (own ? !privateLock->held() : !bufferLock->held()) {
      zero_tail(pBuf, uSize, copied);
      return 2;
    }

    xtr_hdr* const h = published_region();
    const RingRef ring = is_component_id(id) ? component_ring(h, id, &reports)
                         : own               ? private_ring()
                                             : main_ring(h);
    // The walk repairs what it finds damaged: a reader of the private file
    // sees the ring change as it sees an append.
    std::optional<PrivateAppend> counted;
    if (own) counted.emplace();

    const std::int64_t want_pid = pid;
    const std::int64_t want_tid = tid;
    const auto match = [want_pid, want_tid](const EntryView& e) noexcept {
      return (want_pid == 0 || e.pid() == want_pid) && (want_tid == 0 || e.tid() == want_tid);
    };

    Window w;
    walk_ring(
        ring, Reader::FetchPidTid,
        [&](const EntryView& e) {
          if (!match(e)) return;
          ++w.entries;
          w.bytes += e.line_size();
        },
        &reports);
    copied = skip_and_copy(ring, Reader::FetchPidTid, match, w, pBuf, uSize, &reports);

    if (clrOpt != 0 && is_component_id(id)) clear_component_ring(ring);
  }
  zero_tail(pBuf, uSize, copied);
  return 0;
}

}  // namespace quavtrac

using namespace quavtrac;

int xtr_fetch(char* pBuf, std::uint32_t uCount, std::uint32_t uSize, std::uint32_t* puLines,
              std::uint32_t* puStatus) noexcept {
  if (!armed.load(std::memory_order_acquire) && arm_trace() != 0) return 2;
  *puStatus = 0;
  const std::uint32_t capacity = uCount * uSize;  // modulo 2^32, as the interface states
  const std::int64_t self = current_pid();
  *puLines = 0;
  Reports reports;  // printed after the lock is released
  Copied copied;
  {
    BufferLock lock(BufferLock::Wait::Fetch);
    if (!lock.held()) {
      zero_tail(pBuf, capacity, copied);
      return 2;
    }

    const RingRef ring = main_ring(published_region());

    // The window runs up to the caller's newest entry, or over every entry when
    // the caller has none in the ring.
    Window all;
    Window window;
    bool seen_self = false;
    walk_ring(
        ring, Reader::Fetch,
        [&](const EntryView& e) {
          ++all.entries;
          all.bytes += e.line_size();
          if (e.pid() == self) {
            window = all;
            seen_self = true;
          }
        },
        &reports);
    if (!seen_self) window = all;

    const auto every = [](const EntryView&) noexcept { return true; };
    copied = skip_and_copy(ring, Reader::Fetch, every, window, pBuf, capacity, &reports);
  }
  zero_tail(pBuf, capacity, copied);
  *puLines = copied.lines;
  return 0;
}

int xtr_fetch_pid_tid(char* pBuf, std::uint32_t uSize, int pid, int tid, int id,
                      std::uint32_t* puStatus) noexcept {
  return xtr_fetch_pid_tid_clr_opt(pBuf, uSize, pid, tid, id, 0, puStatus);
}

int xtr_fetch_pid_tid_clr(char* pBuf, std::uint32_t uSize, int pid, int tid, int id,
                          std::uint32_t* puStatus) noexcept {
  return xtr_fetch_pid_tid_clr_opt(pBuf, uSize, pid, tid, id, 1, puStatus);
}

int xtr_fetch_pid(char* pBuf, std::uint32_t uSize, std::uint32_t* puStatus) noexcept {
  return xtr_fetch_pid_tid(pBuf, uSize, current_pid(), 0, 0, puStatus);
}

int xtr_fetch_tid(char* pBuf, std::uint32_t uSize, std::uint32_t* puStatus) noexcept {
  return xtr_fetch_pid_tid(pBuf, uSize, current_pid(), current_tid(), 0, puStatus);
}
