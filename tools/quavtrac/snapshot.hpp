// Copies of the rings, taken under the buffer lock and walked after it is
// released, and the two ways of reading the main buffer over time: a reader
// that keeps its own position and changes nothing (show, follow), and the
// consumer of record (drain), which alone moves readMark.
//
// A reader holds the lock only for one memcpy of the data area and a few
// header fields; the walk, the filtering and the formatting run on the copy,
// so writers on the host wait microseconds, not for a terminal.  The walk is
// the library's (walk_ring); its repairs of a damaged chain change the copy,
// never the segment, and its reports go to standard error.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ring.hpp"

namespace qtool {

using quavtrac::byte_t;
using quavtrac::EntryView;

// Which ring a copy came from; named as in the "ring" member of JSON Lines.
enum class RingName { Main, Component98, Component99, Private };
[[nodiscard]] std::string_view ring_label(RingName r);
[[nodiscard]] RingName component_ring_name(int id);

// One ring as it was when copied.
struct RingCopy {
  RingName name = RingName::Main;
  int id = 0;                // 0, 98 or 99: the ring the walk's reports name
  std::vector<byte_t> data;  // capacity + 2 bytes
  std::uint32_t cap = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t read_mark = 0;  // main buffer only

  // Copies the ring `live` (which the caller reads under the buffer lock).
  void take(const quavtrac::RingRef& live, RingName ring);

  // Walks the copy with the library's walk, oldest entry first.  The views
  // point into `data` and live as long as the copy.
  std::vector<EntryView> entries();
};

// Copies one ring under its own hold of the lock.  `id` 0 is the main
// buffer, 98 and 99 the component buffers (at the place the layout fixes; a
// compOffset that disagrees is reported on standard error and left alone).
// With `clear`, a component buffer is emptied in the same hold, with the
// library's crash-ordered clear, so no entry is lost between copy and clear.
RingCopy snapshot_ring(xtr_hdr* h, int id, bool clear = false);

// Where a reader starts on its first read of the main buffer.
enum class StartAt {
  Mark,   // at readMark: whatever the drain has not read yet
  Begin,  // at the oldest entry
  End,    // after the newest entry: only what comes from now on
};

// A batch of new entries of the main buffer.
struct Batch {
  RingCopy copy;
  std::vector<EntryView> entries;  // the new entries, oldest first
  std::uint64_t lost = 0;          // entries lost before these
  bool lost_at_least = false;      // `lost` is a lower bound
};

// A reader of the main buffer that takes nothing from anybody: it copies
// the ring and remembers the last entry it returned (its offset, length,
// stamp and ids), found again in the next copy.  When that entry has been
// evicted, the batch starts at the oldest entry and reports "1 or more" lost:
// the ring keeps no count of its evictions that a reader other than the drain
// could use.
class ReaderCursor {
 public:
  ReaderCursor(xtr_hdr* h, StartAt start) : h_(h), start_(start) {}
  Batch read();

 private:
  struct Last {
    std::uint32_t pos = 0;
    std::uint16_t length = 0;
    std::int64_t sec = 0, usec = 0, pid = 0, tid = 0;
    [[nodiscard]] bool is(const EntryView& e) const;
  };
  xtr_hdr* h_;
  StartAt start_;
  bool first_ = true;
  bool have_last_ = false;
  Last last_;
};

// The consumer of record (only the drain, which holds the drain lease):
// each read() takes the entries that arrived since readMark, moves readMark
// to `end`, resets newEntries and reports how far overrunCount grew since the
// last read, an exact count.
class ConsumerCursor {
 public:
  explicit ConsumerCursor(xtr_hdr* h, StartAt start) : h_(h), start_(start) {}
  Batch read();

 private:
  xtr_hdr* h_;
  StartAt start_;
  bool first_ = true;
  std::uint32_t last_overruns_ = 0;
};

// The entries of `all` (a walk from `begin`) that lie at or after `mark`:
// from the entry at `mark`, or from the one that follows an entry or a wrap
// marker that ends at `mark`.  When nothing in the walk meets `mark` (it is
// not a live position), every entry is new.
[[nodiscard]] std::vector<EntryView> entries_from_mark(const std::vector<EntryView>& all,
                                                       std::uint32_t begin, std::uint32_t end,
                                                       std::uint32_t mark);

}  // namespace qtool
