// The three rings (main, private, component): appending an entry, and the one
// walk over the live entries that every reader uses.
//
// A ring is a data area of capacity C + 2 bytes with `begin` and `end`
// offsets.  The append evicts oldest entries from `begin` until the new entry
// fits with at least one spare byte, writing a wrap marker (a `length` of 0)
// where an entry would not fit before C.  `end` moves only after the whole
// entry is written (ORDER(append:end)), so a reader without the lock never
// sees half an entry.
//
// Every offset and length is read from memory that other processes can write:
// each is read once into a local, checked against the ring, and only the local
// is used.  No walk runs longer than two passes over the data area.
#pragma once

#include <cstdint>
#include <type_traits>

#include "internal.hpp"
#include "region.hpp"
#include "segment.hpp"

namespace quavtrac {

// ---- appends (callers hold the buffer lock) -----------------------------------

// Main buffer of the region at pxtr_hdr: keeps readMark and overrunCount,
// counts newEntries and posts the event for a waiting consumer.
void xtr_add_entry(const char* text, std::uint16_t n, int pid, int tid, std::int64_t sec,
                   std::int64_t usec) noexcept;
// A stand-alone ring (the private buffer) of the given capacity.
void xtr_add_entryP(byte_t* ring, std::uint32_t capacity, const char* text, std::uint16_t n,
                    int pid, int tid, std::int64_t sec, std::int64_t usec) noexcept;
// Component buffer 98 or 99 of the region at pxtr_hdr; any other id: nothing.
void xtr_add_entry_cb(int id, const char* text, std::uint16_t n, int pid, int tid,
                      std::int64_t sec, std::int64_t usec) noexcept;

// The xtr_buf of component buffer `id` (98 or 99) in region `h`.  Its place is
// the one the layout fixes; a compOffset in the segment that disagrees is
// reported and rewritten.
byte_t* component_buffer(xtr_hdr* h, int id) noexcept;

// ---- readers ----------------------------------------------------------------------

// Which reader walks: each reports its repairs with its own messages.
enum class Reader { Fetch, FetchPidTid, Print };

// One ring as a reader sees it.
struct RingRef {
  byte_t* data = nullptr;       // the data area
  std::uint32_t cap = 0;        // C
  byte_t* begin = nullptr;      // where `begin` is stored
  byte_t* end = nullptr;        // where `end` is stored
  byte_t* read_mark = nullptr;  // main buffer only
  int id = 0;                   // component id, for the messages of the print
};

RingRef main_ring(xtr_hdr* h) noexcept;
RingRef private_ring() noexcept;
RingRef component_ring(xtr_hdr* h, int id) noexcept;

// The repairs a reader makes, for the reports and the tests.
enum class Repair { EndPastLimit, BeginPastLimit, LengthPastEnd };

// Repairs a `begin` or `end` above C, reporting each repair (the first steps
// of every reader).
void repair_offsets(const RingRef& ring, Reader reader) noexcept;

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
// reader needs no separate call.  The walk ends at `end`, at a wrap
// marker at offset 0, or at damage: an entry reaching past C, a length between
// 1 and 47, or a chain that wraps a second time or runs past `begin` after
// its wrap.  Damage is repaired (its length becomes a wrap marker, `end` its
// position, readMark `begin`) and reported with the reader's message, so the
// next walk and the next append find a sound ring.  Callers hold the lock, or
// (the print) know that no writer is active.
std::uint32_t walk_ring(const RingRef& ring, Reader reader,
                        void (*visit)(const EntryView&, void*), void* ctx) noexcept;

template <class F>
std::uint32_t walk_ring(const RingRef& ring, Reader reader, F&& f) noexcept {
  using Fn = std::remove_reference_t<F>;
  return walk_ring(
      ring, reader, [](const EntryView& e, void* c) { (*static_cast<Fn*>(c))(e); },
      const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace quavtrac
