// The one append algorithm of the three rings, the descriptors of the rings,
// and the one walk that every reader uses.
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
//   4. The entry is written at E, and E moves past it last, with release order.
// The main buffer adds four duties: it reports its repairs, keeps the
// consumer's readMark and overrunCount right when an eviction reaches
// readMark, counts newEntries, and posts the event for a waiting consumer
// (the event protocol, both halves: event.hpp).
//
// Every offset and length comes from memory that other processes can write;
// each is read once into a local and checked before it is used, so no write
// leaves the data area (C + 2 bytes) and every loop ends.
#include "ring.hpp"

#include "event.hpp"

namespace quavtrac {
namespace {

// The main buffer's reports of the append.
[[gnu::cold, gnu::noinline]] void report_append(Reports* into, Repair what, std::uint32_t value,
                                                std::uint32_t pos = 0) noexcept {
  report(into, Report{Reporter::Append, what, 0, value, pos, XTR_BUFFER_SIZE});
}

inline void store_length(byte_t* data, std::uint32_t pos, std::uint16_t v) noexcept {
  store<std::uint16_t>(data + pos, v);
}

// Evicts from b until the entry of length l fits at e (the eviction above); returns
// the new b and updates e.  The main buffer keeps readMark and overrunCount.
// `read_mark` is the main buffer's readMark as the caller read it (0 for the
// other rings).  A length at b that is neither sound nor a wrap marker is
// damage: it is made a wrap marker (the main buffer reports it) and evicted
// as one.
template <bool Main>
[[gnu::noinline]] std::uint32_t make_room(const RingRef& t, std::uint32_t b, std::uint32_t& e,
                                          std::uint32_t l, std::uint32_t read_mark,
                                          Reports* reports) noexcept {
  const std::uint32_t c = t.cap;
  // When e < b the space from e to b is free and the entry goes at e, which
  // stays where it is: no marker is written there.  A marker at e = 0 would
  // reach into b's entry when b is 1, an entry that every walk accepts.
  std::uint32_t floor = e;
  if (e >= b) {
    store_length(t.data, e, kWrapMarker);
    e = 0;
    floor = 0;
  }
  std::uint32_t overruns = 0;
  const std::uint32_t read_mark_before = read_mark;
  // Each pass moves b forward by a length that stays inside the ring, or to 0
  // at a wrap marker; the second marker always stops, so the loop ends.
  for (bool stop = false; !stop && b - floor <= l;) {
    const bool at_read_mark = Main && b == read_mark;
    std::uint16_t m = load<std::uint16_t>(t.data + b);
    if (!is_wrap_marker(b, m) && !is_sound_entry(b, m, c)) [[unlikely]] {
      if constexpr (Main) {
        report_append(reports, Repair::LengthPastEnd, m, b);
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
    if (read_mark != read_mark_before) store<std::uint32_t>(t.read_mark, read_mark);
    if (overruns != 0) {
      xtr_hdr* const h = published_region();
      hdr::OverrunCount::set(h, hdr::OverrunCount::get(h) + overruns);
    }
  }
  return b;
}

// make_room, with its most frequent case inline: in a full ring the end
// follows the begin, and evicting the one entry at b leaves room.  That entry
// must be sound (is_sound_entry); when readMark points to
// it, readMark moves past it and counts one overrun, as in make_room.  Every
// other case, with its markers and repairs, is make_room's.  Both write the
// same fields in the same order and give the same b in this case.
template <bool Main>
[[gnu::always_inline]] inline std::uint32_t evict(const RingRef& t, std::uint32_t b,
                                                  std::uint32_t& e, std::uint32_t l,
                                                  Reports* reports) noexcept {
  std::uint32_t read_mark = 0;
  if constexpr (Main) read_mark = load<std::uint32_t>(t.read_mark);
  if (e != 0 && e < b) [[likely]] {
    const std::uint16_t m = load<std::uint16_t>(t.data + b);
    const std::uint32_t next = b + m;
    if (is_sound_entry(b, m, t.cap) && next - e > l) [[likely]] {
      if constexpr (Main) {
        if (b == read_mark) {
          store<std::uint32_t>(t.read_mark, next);
          xtr_hdr* const h = published_region();
          hdr::OverrunCount::set(h, hdr::OverrunCount::get(h) + 1);
        }
      }
      return next;
    }
  }
  return make_room<Main>(t, b, e, l, read_mark, reports);
}

template <bool Main>
void append(const RingRef& t, const char* text, std::uint16_t n, const Stamp& stamp,
            Reports* reports) noexcept {
  const auto k = static_cast<std::uint16_t>(n + 1);  // the text and its NUL
  const std::uint32_t l = k + 47u;                   // the entry's length
  if (l >= t.cap) [[unlikely]]
    return;  // never fits; the callers keep texts far below every capacity
  std::uint32_t e = load<std::uint32_t>(t.end);
  std::uint32_t b = load<std::uint32_t>(t.begin);
  const std::uint32_t b_read = b;

  if (e > t.limit) [[unlikely]] {
    if constexpr (Main) {
      report_append(reports, Repair::EndPastLimit, e);
      store<std::uint32_t>(t.read_mark, b);
    }
    e = 0;
  }
  if (b > t.limit) [[unlikely]] {
    if constexpr (Main) {
      report_append(reports, Repair::BeginPastLimit, b);
      store<std::uint32_t>(t.read_mark, 0);
    }
    b = 0;
  }

  const bool fits = e < b ? b - e > l : t.cap - e > l;
  if (!fits) b = evict<Main>(t, b, e, l, reports);
  if (b != b_read) store<std::uint32_t>(t.begin, b);

  byte_t* p = t.data + e;
  entry::Length::set(p, static_cast<std::uint16_t>(l));
  entry::Sec::set(p, stamp.sec);
  entry::Usec::set(p, stamp.usec);
  entry::Pid::set(p, static_cast<std::int64_t>(stamp.pid));
  entry::Tid::set(p, static_cast<std::int64_t>(stamp.tid));
  std::memcpy(p + entry::kText, text, k);
  store_release<std::uint32_t>(t.end, e + l);  // the entry is complete

  if constexpr (Main) notify_consumer();
}

}  // namespace

byte_t* component_buffer(xtr_hdr* h, int id, Reports* reports) noexcept {
  const int index = id - XTR_COMPONENT_BUFFER_FIRST;
  auto* base = reinterpret_cast<byte_t*>(h);
  byte_t* slot = base + hdr::kCompOffset + 4u * static_cast<unsigned>(index);
  const std::uint32_t expected = kComponentOffsets[index];
  if (const auto found = load<std::uint32_t>(slot); found != expected) [[unlikely]] {
    report(reports, Report{Reporter::CompOffset, Repair::CompOffset, index, found, 0, 0});
    store<std::uint32_t>(slot, expected);
  }
  return base + hdr::kCompArea + expected;
}

void xtr_add_entry(const RingRef& ring, const char* text, std::uint16_t n, const Stamp& stamp,
                   Reports* reports) noexcept {
  append<true>(ring, text, n, stamp, reports);
}

void xtr_add_entryP(const RingRef& ring, const char* text, std::uint16_t n,
                    const Stamp& stamp) noexcept {
  append<false>(ring, text, n, stamp, nullptr);
}

void xtr_add_entry_cb(int id, const char* text, std::uint16_t n, const Stamp& stamp,
                      Reports* reports) noexcept {
  if (!is_component_id(id)) return;
  append<false>(component_ring(published_region(), id, reports), text, n, stamp, nullptr);
}

// ---- descriptors ------------------------------------------------------------------

RingRef component_ring(xtr_hdr* h, int id, Reports* reports) noexcept {
  byte_t* ring = component_buffer(h, id, reports);
  const std::uint32_t c = componentBufferSizes[id - XTR_COMPONENT_BUFFER_FIRST];
  return RingRef{ring + buf::kData, c, buf::Begin::at(ring), buf::End::at(ring), nullptr, id, c};
}

// ---- readers ----------------------------------------------------------------------

namespace {

[[gnu::cold, gnu::noinline]] void report_read(Reports* into, const RingRef& r, Reader reader,
                                              Repair what, std::uint32_t value,
                                              std::uint32_t pos) noexcept {
  report(into, Report{reporter_of(reader), what, r.id, value, pos, r.cap});
}

// Ends a damaged chain at pos: the position becomes a wrap marker and `end`
// moves there, so the entries before it stay readable and the next append
// and the next walk find a sound ring.
[[gnu::cold, gnu::noinline]] void cut_chain(const RingRef& r, Reader reader, Reports* reports,
                                            std::uint32_t begin, std::uint32_t pos,
                                            std::uint16_t length) noexcept {
  report_read(reports, r, reader, Repair::LengthPastEnd, length, pos);
  store_length(r.data, pos, kWrapMarker);
  store<std::uint32_t>(r.end, pos);
  if (r.read_mark) store<std::uint32_t>(r.read_mark, begin);
}

}  // namespace

void repair_offsets(const RingRef& r, Reader reader, Reports* reports) noexcept {
  if (const auto e = load<std::uint32_t>(r.end); e > r.cap) [[unlikely]] {
    report_read(reports, r, reader, Repair::EndPastLimit, e, 0);
    store<std::uint32_t>(r.end, 0);
    if (r.read_mark) store<std::uint32_t>(r.read_mark, load<std::uint32_t>(r.begin));
  }
  if (const auto b = load<std::uint32_t>(r.begin); b > r.cap) [[unlikely]] {
    report_read(reports, r, reader, Repair::BeginPastLimit, b, 0);
    store<std::uint32_t>(r.begin, 0);
    if (r.read_mark) store<std::uint32_t>(r.read_mark, 0);
  }
}

std::uint32_t walk_ring(const RingRef& r, Reader reader, void (*visit)(const EntryView&, void*),
                        void* ctx, Reports* reports) noexcept {
  repair_offsets(r, reader, reports);
  const auto begin = load<std::uint32_t>(r.begin);
  const auto end = load_acquire<std::uint32_t>(r.end);  // pairs with the append's release
  if (begin > r.cap || end > r.cap) return 0;  // changed under us by a writer without the lock

  // A sound chain from begin lands exactly on end.  When end >= begin it never
  // wraps; otherwise it wraps once, at a marker at or after begin, and then
  // stays below end.  Anything else is damage, cut where it is found: a wrap
  // marker at offset 0 too, which would lead back to itself.
  bool wrapped = false;
  std::uint32_t count = 0;
  for (std::uint32_t pos = begin; pos != end;) {
    const std::uint16_t length = load<std::uint16_t>(r.data + pos);
    if (is_wrap_marker(pos, length)) {
      if (wrapped || end >= begin) [[unlikely]] {
        cut_chain(r, reader, reports, begin, pos, length);
        break;
      }
      wrapped = true;
      pos = 0;
      continue;
    }
    const std::uint32_t limit = (wrapped || end >= begin) ? end : r.cap;
    if (!is_sound_entry(pos, length, limit)) [[unlikely]] {
      cut_chain(r, reader, reports, begin, pos, length);
      break;
    }
    visit(EntryView{pos, length, r.data + pos}, ctx);
    ++count;
    pos += length;
  }
  return count;
}

}  // namespace quavtrac
