// The three rings (main, private, component): the one descriptor of a ring,
// appending an entry, and the one walk over the live entries that every
// reader uses.
//
// A ring is a data area of capacity C + 2 bytes with `begin` and `end`
// offsets.  The append evicts oldest entries from `begin` until the new entry
// fits with at least one spare byte, writing a wrap marker (a `length` of 0)
// where an entry would not fit before C.
//
// Order: the append writes the whole entry and then stores `end` past it with
// release order; the walk loads `end` with acquire order.  So a reader that
// finds a new `end` finds the entry before it complete, on any hardware.  A
// reader that takes no lock (the component print, whose caller must keep
// writers away) can still see an older entry change under it when an append
// evicts it; every length and offset it reads is checked, so it reads no
// byte outside the ring either way.
//
// Every offset and length is read from memory that other processes can write:
// each is read once into a local, checked against the ring, and only the local
// is used.  No walk runs longer than two passes over the data area.
#pragma once

#include <cstdint>
#include <type_traits>

#include "arm.hpp"
#include "region.hpp"
#include "report.hpp"
#include "segment.hpp"

namespace quavtrac {

// Who wrote an entry, and when (gettimeofday).
struct Stamp {
  int pid = 0;
  int tid = 0;
  std::int64_t sec = 0;
  std::int64_t usec = 0;
};

// One ring, as its appends and its readers see it.
struct RingRef {
  byte_t* data = nullptr;       // the data area
  std::uint32_t cap = 0;        // C
  byte_t* begin = nullptr;      // where `begin` is stored
  byte_t* end = nullptr;        // where `end` is stored
  byte_t* read_mark = nullptr;  // main buffer only
  int id = 0;                   // component id, for the messages of the print
  // The append's bound on `begin` and `end`: above it they are corrupt.  C,
  // but for a stand-alone ring its own size field when that is smaller.
  // Readers check against C.
  std::uint32_t limit = 0;
};

// The descriptors are inline: the trace call and the dump line make them
// right after the lock's system call, where a call costs more than its work.
[[gnu::always_inline]] inline RingRef main_ring(xtr_hdr* h) noexcept {
  auto* base = reinterpret_cast<byte_t*>(h);
  return RingRef{base + hdr::kBuffer, XTR_BUFFER_SIZE,         hdr::Begin::at(base),
                 hdr::End::at(base),  hdr::ReadMark::at(base), 0,
                 XTR_BUFFER_SIZE};
}

// The xtr_buf at `ring` with a data area of `capacity` bytes (+ 2).  The
// ring's own size bounds its offsets for the append; it never exceeds the
// capacity the data area really has, whatever a stray write left in it.
[[gnu::always_inline]] inline RingRef standalone_ring(byte_t* ring,
                                                      std::uint32_t capacity) noexcept {
  const std::uint32_t size = buf::Size::get(ring);
  const std::uint32_t limit = size < capacity ? size : capacity;
  return RingRef{
      ring + buf::kData, capacity, buf::Begin::at(ring), buf::End::at(ring), nullptr, 0, limit};
}

[[gnu::always_inline]] inline RingRef private_ring() noexcept {
  return standalone_ring(xtr_hdrP, XTR_PRIVATE_BUFFER_SIZE);
}
// Component buffer 98 or 99 of `h` (see component_buffer).
RingRef component_ring(xtr_hdr* h, int id, Reports* reports = nullptr) noexcept;

// The xtr_buf of component buffer `id` (98 or 99) in region `h`.  Its place is
// the one the layout fixes; a compOffset in the segment that disagrees is
// reported and rewritten.
byte_t* component_buffer(xtr_hdr* h, int id, Reports* reports = nullptr) noexcept;

// The one rule for a sound entry at `pos` of a ring whose chain may run up to
// `limit`: at least an entry head and an empty text, and wholly before the
// limit.  The appends write only such entries; eviction and the walk treat
// every other length (but a wrap marker after offset 0) as damage.
inline constexpr std::uint32_t kMinEntry = entry::kOverhead;  // an empty text
[[nodiscard]] constexpr bool is_sound_entry(std::uint32_t pos, std::uint32_t length,
                                            std::uint32_t limit) noexcept {
  return length >= kMinEntry && pos + length <= limit;
}
// A wrap marker sends the chain to offset 0, so one at offset 0 leads nowhere:
// there it is damage too, unless the chain ends there.
[[nodiscard]] constexpr bool is_wrap_marker(std::uint32_t pos, std::uint32_t length) noexcept {
  return length == kWrapMarker && pos != 0;
}

// ---- appends (callers hold the buffer lock) -----------------------------------
//
// Each appends the n characters of `text` and its NUL with `stamp`.  The
// repairs of the main buffer are reported into `reports` (printed when the
// caller's collection ends, after the lock), or at once without one.

// The main buffer (main_ring): keeps readMark and overrunCount, counts
// newEntries and posts the event for a waiting consumer.
void xtr_add_entry(const RingRef& ring, const char* text, std::uint16_t n, const Stamp& stamp,
                   Reports* reports = nullptr) noexcept;
// A stand-alone ring (the private buffer, a component buffer): repairs
// silently.
void xtr_add_entryP(const RingRef& ring, const char* text, std::uint16_t n,
                    const Stamp& stamp) noexcept;
// Component buffer 98 or 99 of the region at pxtr_hdr; any other id: nothing.
void xtr_add_entry_cb(int id, const char* text, std::uint16_t n, const Stamp& stamp,
                      Reports* reports = nullptr) noexcept;

// ---- readers ----------------------------------------------------------------------

// Repairs a `begin` or `end` above C, reporting each repair (the first steps
// of every reader).
void repair_offsets(const RingRef& ring, Reader reader, Reports* reports = nullptr) noexcept;

// An entry met by a walk: its position, and its head and text, which lie
// wholly inside the ring (length >= 48, pos + length <= C).
struct EntryView {
  std::uint32_t pos;
  std::uint16_t length;
  const byte_t* head;
  [[nodiscard]] std::int64_t pid() const noexcept { return entry::Pid::get(head); }
  [[nodiscard]] std::int64_t tid() const noexcept { return entry::Tid::get(head); }
  [[nodiscard]] std::int64_t sec() const noexcept { return entry::Sec::get(head); }
  [[nodiscard]] std::int64_t usec() const noexcept { return entry::Usec::get(head); }
  [[nodiscard]] const char* text() const noexcept {
    return reinterpret_cast<const char*>(head + entry::kText);
  }
  [[nodiscard]] std::uint32_t text_length() const noexcept { return length - entry::kOverhead; }
  [[nodiscard]] std::uint32_t line_size() const noexcept { return line_size_of(length); }
};

// Walks the live entries from `begin`, oldest first, calling visit(EntryView)
// for each, and returns how many it met.  It starts with repair_offsets, so a
// reader needs no separate call.  The walk ends at `end`, or at damage: an
// entry that is not sound (is_sound_entry), a wrap marker at offset 0 short
// of `end`, or a chain that wraps a second time or runs past `begin` after
// its wrap.  Damage is repaired (its length becomes a wrap marker, `end` its
// position, readMark `begin`) and reported with the reader's message, so the
// next walk and the next append find a sound ring.  Callers hold the lock, or
// (the print) know that no writer is active.
std::uint32_t walk_ring(const RingRef& ring, Reader reader, void (*visit)(const EntryView&, void*),
                        void* ctx, Reports* reports = nullptr) noexcept;

template <class F>
std::uint32_t walk_ring(const RingRef& ring, Reader reader, F&& f,
                        Reports* reports = nullptr) noexcept {
  using Fn = std::remove_reference_t<F>;
  return walk_ring(
      ring, reader, [](const EntryView& e, void* c) { (*static_cast<Fn*>(c))(e); },
      const_cast<void*>(static_cast<const void*>(&f)), reports);
}

}  // namespace quavtrac
