// The one append algorithm of the three rings, and the one walk that every
// reader uses.
//
// Append, for a ring of capacity C with begin B and end E, and an entry of
// L = text length + 48 bytes:
//   1. A B or E above the ring's limit is reset to 0 (the main buffer reports it).
//   2. The entry fits at E when the free space there exceeds L: B - E when
//      E < B, C - E otherwise.  An entry never ends exactly at B or at C.
//   3. Otherwise, when E >= B, a wrap marker goes at E and E becomes 0; then the
//      oldest entries are evicted from B until B - E > L.  Evicting a wrap marker
//      moves B to 0; if the space from E to C is then too small as well, another
//      marker goes at E and E becomes 0.
//   4. The entry is written at E, and E moves past it last (ORDER(append:end)).
// The main buffer adds four duties: it reports its repairs, keeps the
// consumer's readMark and overrunCount right when an eviction reaches
// readMark, counts newEntries, and posts the event for a waiting consumer.
//
// Every offset and length comes from memory that other processes can write;
// each is read once into a local and checked before it is used, so no write
// leaves the data area (C + 2 bytes) and every loop ends.
#include "ring.hpp"

#include <algorithm>
#include <cstdio>

namespace quavtrac {
namespace {

inline constexpr std::uint32_t kMinEntry = entry::kOverhead;  // an empty text

// The main buffer's reports of the append.
[[gnu::cold, gnu::noinline]] void report_append(Repair what, std::uint32_t b, std::uint32_t m) noexcept {
  switch (what) {
    case Repair::EndPastLimit:
      std::printf("Trace: Invalid pxtr_hdr->end=%d\n", static_cast<int>(b));
      break;
    case Repair::BeginPastLimit:
      std::printf("Trace: Invalid pxtr_hdr->begin=%d\n", static_cast<int>(b));
      break;
    case Repair::LengthPastEnd:
      std::printf("Trace: Invalid pxtr_hdr->begin=%d + p->length=%d\n", static_cast<int>(b),
                  static_cast<int>(m));
      break;
  }
  std::fflush(stdout);
}

// The readers' reports: each reader names the damage in its own words.
[[gnu::cold, gnu::noinline]] void report_read(Reader reader, Repair what, int id, std::uint32_t value,
                                              std::uint32_t pos, std::uint32_t cap) noexcept {
  const int v = static_cast<int>(value);
  const int p = static_cast<int>(pos);
  const int c = static_cast<int>(cap);
  switch (reader) {
    case Reader::Fetch:
      if (what == Repair::EndPastLimit) std::printf("fetch: Invalid pxtr_hdr->end=%d\n", v);
      if (what == Repair::BeginPastLimit) std::printf("fetch: Invalid pxtr_hdr->begin=%d\n", v);
      if (what == Repair::LengthPastEnd) std::printf("fetch: Invalid p->length=%d + i=%d\n", v, p);
      break;
    case Reader::FetchPidTid:
      if (what == Repair::EndPastLimit)
        std::printf("fetch_pid_tid: Invalid *puEnd=%d > uBufLen=%d\n", v, c);
      if (what == Repair::BeginPastLimit)
        std::printf("fetch_pid_tid: Invalid *puBegin=%d > uBufLen=%d\n", v, c);
      if (what == Repair::LengthPastEnd)
        std::printf("fetch_pid_tid: Invalid p->length=%d + i=%d\n", v, p);
      break;
    case Reader::Print:
      if (what == Repair::EndPastLimit)
        std::fprintf(stdout, "Corrupt buffer %d. Invalid end=%d (greater than max size %d)\n", id, v, c);
      if (what == Repair::BeginPastLimit)
        std::fprintf(stdout, "Corrupt buffer %d. Invalid begin=%d (greater than max size %d)\n", id, v,
                     c);
      if (what == Repair::LengthPastEnd)
        std::fprintf(stdout,
                     "Corrupt buffer %d. Invalid msg length=%d + i=%d (greater than max size %d)\n",
                     id, v, p, c);
      break;
  }
  std::fflush(stdout);
}

[[gnu::cold, gnu::noinline]] void report_comp_offset(int index, std::uint32_t value) noexcept {
  std::printf("Trace: Invalid pxtr_hdr->compOffset[%d]=%d\n", index, static_cast<int>(value));
  std::fflush(stdout);
}

// The places of one ring's fields, for the append.
struct AppendTarget {
  byte_t* data;
  std::uint32_t cap;    // C
  std::uint32_t limit;  // B and E above this are corrupt
  byte_t* begin;
  byte_t* end;
};

inline void store_length(byte_t* data, std::uint32_t pos, std::uint16_t v) noexcept {
  store<std::uint16_t>(data + pos, v);
}

// Evicts from b until the entry of length l fits at e (step 3 above); returns
// the new b and updates e.  The main buffer keeps readMark and overrunCount.
// `read_mark` is the main buffer's readMark as the caller read it (0 for the
// other rings).
template <bool Main>
[[gnu::noinline]] std::uint32_t make_room(const AppendTarget& t, std::uint32_t b, std::uint32_t& e,
                                          std::uint32_t l, std::uint32_t read_mark) noexcept {
  const std::uint32_t c = t.cap;
  std::uint32_t floor = e < b ? e : 0;
  if (floor == 0) {
    store_length(t.data, e, kWrapMarker);
    e = 0;
  }
  std::uint32_t overruns = 0;
  const std::uint32_t read_mark_before = read_mark;
  // Each pass moves b forward by a length that stays inside the ring, or to 0
  // at a wrap marker; the second marker always stops, so the loop ends.
  for (bool stop = false; !stop && b - floor <= l;) {
    const bool at_read_mark = Main && b == read_mark;
    std::uint16_t m = load<std::uint16_t>(t.data + b);
    if (b + m > c) [[unlikely]] {
      if constexpr (Main) {
        report_append(Repair::LengthPastEnd, b, m);
        read_mark = b;
      }
      store_length(t.data, b, kWrapMarker);
      m = 0;
    }
    if (m != 0) {
      b += m;
    } else {
      b = 0;
      if (c - e <= l) {
        store_length(t.data, e, kWrapMarker);
        e = 0;
        floor = 0;
      } else {
        stop = true;
      }
    }
    if (at_read_mark) {
      ++overruns;
      read_mark = b;
    }
  }
  if constexpr (Main) {
    if (read_mark != read_mark_before) hdr::ReadMark::set(pxtr_hdr, read_mark);
    if (overruns != 0) hdr::OverrunCount::set(pxtr_hdr, hdr::OverrunCount::get(pxtr_hdr) + overruns);
  }
  return b;
}

// make_room, with its most frequent case inline: in a full ring the end
// follows the begin, and evicting the one entry at b leaves room.  That entry
// must be sound (inside the ring, not a wrap marker); when readMark points to
// it, readMark moves past it and counts one overrun, as in make_room.  Every
// other case, with its markers and repairs, is make_room's.  Both write the
// same fields in the same order and give the same b in this case.
template <bool Main>
[[gnu::always_inline]] inline std::uint32_t evict(const AppendTarget& t, std::uint32_t b,
                                                  std::uint32_t& e, std::uint32_t l) noexcept {
  std::uint32_t read_mark = 0;
  if constexpr (Main) read_mark = hdr::ReadMark::get(pxtr_hdr);
  if (e != 0 && e < b) [[likely]] {
    const std::uint16_t m = load<std::uint16_t>(t.data + b);
    const std::uint32_t next = b + m;
    if (m != 0 && next <= t.cap && next - e > l) [[likely]] {
      if constexpr (Main) {
        if (b == read_mark) {
          hdr::ReadMark::set(pxtr_hdr, next);
          hdr::OverrunCount::set(pxtr_hdr, hdr::OverrunCount::get(pxtr_hdr) + 1);
        }
      }
      return next;
    }
  }
  return make_room<Main>(t, b, e, l, read_mark);
}

// Counts the entry for the consumer and wakes it when it asked to be woken.
[[gnu::always_inline]] inline void notify_consumer() noexcept {
  xtr_hdr* h = pxtr_hdr;
  const std::uint32_t count = hdr::NewEntries::get(h) + 1;
  hdr::NewEntries::set(h, count);
  if (hdr::NotifyRequested::get(h) == 0 || count <= 100) [[likely]]
    return;
  if (hdr::EventWaiter::get(h) == 0) {
    hdr::NotifyRequested::set(h, 0);
    hdr::NotifyReserved::set(h, 0);
  } else {
    (void)xtrPostEventSem();
  }
}

template <bool Main>
void append(const AppendTarget& t, const char* text, std::uint16_t n, int pid, int tid,
            std::int64_t sec, std::int64_t usec) noexcept {
  const auto k = static_cast<std::uint16_t>(n + 1);  // the text and its NUL
  const std::uint32_t l = k + 47u;                    // the entry's length
  if (l >= t.cap) [[unlikely]]
    return;  // never fits; the callers keep texts far below every capacity
  std::uint32_t e = load<std::uint32_t>(t.end);
  std::uint32_t b = load<std::uint32_t>(t.begin);
  const std::uint32_t b_read = b;

  if (e > t.limit) [[unlikely]] {
    if constexpr (Main) {
      report_append(Repair::EndPastLimit, e, 0);
      hdr::ReadMark::set(pxtr_hdr, b);
    }
    e = 0;
  }
  if (b > t.limit) [[unlikely]] {
    if constexpr (Main) {
      report_append(Repair::BeginPastLimit, b, 0);
      hdr::ReadMark::set(pxtr_hdr, 0);
    }
    b = 0;
  }

  const bool fits = e < b ? b - e > l : t.cap - e > l;
  if (!fits) b = evict<Main>(t, b, e, l);
  if (b != b_read) store<std::uint32_t>(t.begin, b);

  byte_t* p = t.data + e;
  entry::Length::set(p, static_cast<std::uint16_t>(l));
  entry::Sec::set(p, sec);
  entry::Usec::set(p, usec);
  entry::Pid::set(p, static_cast<std::int64_t>(pid));
  entry::Tid::set(p, static_cast<std::int64_t>(tid));
  std::memcpy(p + entry::kText, text, k);
  store<std::uint32_t>(t.end, e + l);  // ORDER(append:end): the entry is complete

  if constexpr (Main) notify_consumer();
}

}  // namespace

byte_t* component_buffer(xtr_hdr* h, int id) noexcept {
  const int index = id - XTR_COMPONENT_BUFFER_FIRST;
  auto* base = reinterpret_cast<byte_t*>(h);
  byte_t* slot = base + hdr::kCompOffset + 4u * static_cast<unsigned>(index);
  const std::uint32_t expected = kComponentOffsets[index];
  if (const auto found = load<std::uint32_t>(slot); found != expected) [[unlikely]] {
    report_comp_offset(index, found);
    store<std::uint32_t>(slot, expected);
  }
  return base + hdr::kCompArea + expected;
}

void xtr_add_entry(const char* text, std::uint16_t n, int pid, int tid, std::int64_t sec,
                   std::int64_t usec) noexcept {
  auto* base = reinterpret_cast<byte_t*>(pxtr_hdr);
  const AppendTarget t{base + hdr::kBuffer, XTR_BUFFER_SIZE, XTR_BUFFER_SIZE, hdr::Begin::at(base),
                       hdr::End::at(base)};
  append<true>(t, text, n, pid, tid, sec, usec);
}

void xtr_add_entryP(byte_t* ring, std::uint32_t capacity, const char* text, std::uint16_t n,
                    int pid, int tid, std::int64_t sec, std::int64_t usec) noexcept {
  // The ring's own size is its limit; it never exceeds the capacity the data
  // area really has, whatever a stray write left in it.
  const std::uint32_t limit = std::min(buf::Size::get(ring), capacity);
  const AppendTarget t{ring + buf::kData, capacity, limit, buf::Begin::at(ring), buf::End::at(ring)};
  append<false>(t, text, n, pid, tid, sec, usec);
}

void xtr_add_entry_cb(int id, const char* text, std::uint16_t n, int pid, int tid,
                      std::int64_t sec, std::int64_t usec) noexcept {
  if (!is_component_id(id)) return;
  byte_t* ring = component_buffer(pxtr_hdr, id);
  const std::uint32_t c = componentBufferSizes[id - XTR_COMPONENT_BUFFER_FIRST];
  const AppendTarget t{ring + buf::kData, c, c, buf::Begin::at(ring), buf::End::at(ring)};
  append<false>(t, text, n, pid, tid, sec, usec);
}

// ---- readers ----------------------------------------------------------------------

RingRef main_ring(xtr_hdr* h) noexcept {
  auto* base = reinterpret_cast<byte_t*>(h);
  return RingRef{base + hdr::kBuffer, XTR_BUFFER_SIZE, hdr::Begin::at(base), hdr::End::at(base),
                 hdr::ReadMark::at(base), 0};
}

RingRef private_ring() noexcept {
  return RingRef{xtr_hdrP + buf::kData, XTR_PRIVATE_BUFFER_SIZE, buf::Begin::at(xtr_hdrP),
                 buf::End::at(xtr_hdrP), nullptr, 0};
}

RingRef component_ring(xtr_hdr* h, int id) noexcept {
  byte_t* ring = component_buffer(h, id);
  return RingRef{ring + buf::kData, componentBufferSizes[id - XTR_COMPONENT_BUFFER_FIRST],
                 buf::Begin::at(ring), buf::End::at(ring), nullptr, id};
}

void repair_offsets(const RingRef& r, Reader reader) noexcept {
  if (const auto e = load<std::uint32_t>(r.end); e > r.cap) [[unlikely]] {
    report_read(reader, Repair::EndPastLimit, r.id, e, 0, r.cap);
    store<std::uint32_t>(r.end, 0);
    if (r.read_mark) store<std::uint32_t>(r.read_mark, load<std::uint32_t>(r.begin));
  }
  if (const auto b = load<std::uint32_t>(r.begin); b > r.cap) [[unlikely]] {
    report_read(reader, Repair::BeginPastLimit, r.id, b, 0, r.cap);
    store<std::uint32_t>(r.begin, 0);
    if (r.read_mark) store<std::uint32_t>(r.read_mark, 0);
  }
}

namespace {
// Ends a damaged chain at pos: the position becomes a wrap marker and `end`
// moves there, so the entries before it stay readable and the next append
// and the next walk find a sound ring.
[[gnu::cold, gnu::noinline]] void cut_chain(const RingRef& r, Reader reader, std::uint32_t begin,
                                            std::uint32_t pos, std::uint16_t length) noexcept {
  report_read(reader, Repair::LengthPastEnd, r.id, length, pos, r.cap);
  store_length(r.data, pos, kWrapMarker);
  store<std::uint32_t>(r.end, pos);
  if (r.read_mark) store<std::uint32_t>(r.read_mark, begin);
}
}  // namespace

std::uint32_t walk_ring(const RingRef& r, Reader reader, void (*visit)(const EntryView&, void*),
                        void* ctx) noexcept {
  repair_offsets(r, reader);
  const auto begin = load<std::uint32_t>(r.begin);
  const auto end = load<std::uint32_t>(r.end);
  if (begin > r.cap || end > r.cap) return 0;  // changed under us by a writer without the lock

  // A sound chain from begin lands exactly on end.  When end >= begin it never
  // wraps; otherwise it wraps once, at a marker at or after begin, and then
  // stays below end.  Anything else is damage, cut where it is found.
  bool wrapped = false;
  std::uint32_t count = 0;
  for (std::uint32_t pos = begin; pos != end;) {
    const std::uint16_t length = load<std::uint16_t>(r.data + pos);
    if (length == kWrapMarker) {
      if (pos == 0) break;
      if (wrapped || end >= begin) [[unlikely]] {
        cut_chain(r, reader, begin, pos, length);
        break;
      }
      wrapped = true;
      pos = 0;
      continue;
    }
    const std::uint32_t limit = (wrapped || end >= begin) ? end : r.cap;
    if (length < kMinEntry || pos + length > limit) [[unlikely]] {
      cut_chain(r, reader, begin, pos, length);
      break;
    }
    visit(EntryView{pos, length, r.data + pos}, ctx);
    ++count;
    pos += length;
  }
  return count;
}

}  // namespace quavtrac
