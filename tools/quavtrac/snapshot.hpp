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
  // The consumer of record: where the read started and the overrunCount it
  // found, which its commit compares with the header.
  std::uint32_t mark = 0;
  std::uint32_t header_mark = 0;  // readMark as the read found it
  std::uint32_t read_to = 0;      // `end` as copied, before any repair of the copy
  std::uint32_t overruns = 0;
  // A consumer that commits later: chain steps from where it began counting
  // to `read_to` (see ConsumerCursor).
  std::uint64_t steps = 0;
};

// The end of a batch, which is all a later commit needs of it.
struct BatchEnd {
  std::uint32_t read_to = 0;
  std::uint64_t steps = 0;
};

// A reader of the main buffer that takes nothing from anybody: it copies
// the ring and remembers the last entry it returned (its offset, length,
// stamp and ids), found again in the next copy, and where the ring ended.
//
// When that entry has been evicted, or the ring it found empty has filled,
// the batch starts at the oldest entry, and what was lost in between is
// judged from the header:
// - With no drain at work between the two reads, newEntries grew by exactly
//   the entries appended: those not in the copy are lost ("N or more", as a
//   reset that left no trace would only hide more).
// - Otherwise the drain has reset newEntries, and no field counts the
//   writers' passes over the ring.  A ring that was empty and is not full
//   now has evicted nothing.  A ring whose oldest entry is not the one after
//   this reader's position has lost at least one, and the bound is the
//   largest of: the entries counted since the drain's reset less those
//   present; the evictions that overrunCount counted beyond those of the
//   entries this reader had seen (while readMark followed `begin`); the
//   bytes between where it stopped and the new `begin`.
// - A ring that begins again exactly where this reader stopped may have
//   gone round once more, or not: that is said as "0 or more entries lost",
//   never passed over.
class ReaderCursor {
 public:
  ReaderCursor(xtr_hdr* h, StartAt start) : h_(h), start_(start) {}
  Batch read();
  // Bytes of the entries the last read returned as new (a lost stretch
  // counts as a whole ring): what the writers appended since the read before.
  [[nodiscard]] std::uint64_t new_bytes() const { return new_bytes_; }

 private:
  struct Last {
    std::uint32_t pos = 0;
    std::uint16_t length = 0;
    std::int64_t sec = 0, usec = 0, pid = 0, tid = 0;
    [[nodiscard]] bool is(const EntryView& e) const;
  };
  // What the header said at a read, beside the copy.
  struct Counts {
    std::uint32_t overruns = 0, new_entries = 0;
    bool consumer = false;  // a drain announced (eventWaiter set)
  };
  // The ring as the previous read found it.
  struct Seen {
    std::uint32_t begin = 0, end = 0, mark = 0;
    Counts counts;
    std::uint32_t steps = 0;  // entries and wrap markers from begin to end
  };
  // What was lost before the oldest entry of a copy that holds none of
  // what this reader saw.
  struct Gap {
    std::uint64_t lost = 0;
    bool at_least = false;  // with `lost` 0: maybe none
  };
  [[nodiscard]] Gap judge_gap(const RingCopy& copy, std::uint32_t begin, const Counts& c,
                              const std::vector<EntryView>& all) const;
  [[nodiscard]] std::uint64_t lost_bound(const RingCopy& copy, std::uint32_t begin, const Counts& c,
                                         std::size_t present) const;

  xtr_hdr* h_;
  StartAt start_;
  bool first_ = true;
  bool have_last_ = false;
  Last last_;
  Seen seen_;
  std::uint64_t new_bytes_ = 0;
};

// The consumer of record (only the drain, which holds the drain lease).
// read() takes the entries that arrived since readMark and resets
// newEntries; commit(), called once the batch is written, moves readMark to
// the batch's end and takes overrunCount back to 0.  So a drain killed
// between the two leaves its batch to the next drain (written twice rather
// than lost), and overrunCount is at every read the exact count of evictions
// at the read mark that no drain has reported yet: the entries evicted while
// no drain ran (after a --once, a SIGKILL, a restart) are reported by the
// next one, where the gap is.
//
// A deferred cursor serves a drain whose sink delivers later than it is
// handed a batch (a queue to a collector): it reads on from where its last
// read ended, while readMark stays at the oldest batch not yet delivered
// and moves only with commit(BatchEnd) once the sink has settled it.  The
// writers' evictions at that mark count every step of the chain they pass,
// the steps of batches read but not yet settled among them: a read reports
// as lost only the evictions beyond the steps it has read since the mark
// (exact), and a commit keeps in overrunCount those beyond the settled
// batch.  A drain killed with batches unsettled thus leaves them in the ring
// to the next drain, which delivers them again or, where writers have evicted
// them meanwhile, counts them in the loss it reports.
class ConsumerCursor {
 public:
  explicit ConsumerCursor(xtr_hdr* h, StartAt start, bool deferred = false)
      : h_(h), start_(start), deferred_(deferred) {}
  Batch read();
  void commit(const Batch& b);
  // Deferred: readMark to the end of a settled batch, read at any time before.
  void commit(const BatchEnd& e);

 private:
  Batch read_on();

  xtr_hdr* h_;
  StartAt start_;
  bool deferred_;
  bool first_ = true;
  // Deferred: where the last read ended, and the chain steps from where
  // overrunCount began counting (the first read's mark, less the evictions
  // it found counted) to there and to the mark of the last commit.
  std::uint32_t pos_ = 0;
  std::uint64_t read_steps_ = 0;
  std::uint64_t committed_steps_ = 0;
};

// Steps of the chain of `c` (entries and wrap markers, as the append counts
// its evictions) from position `from` until position `to`; -1 when the chain
// does not reach `to` within one pass.
[[nodiscard]] std::int64_t chain_steps(const RingCopy& c, std::uint32_t from, std::uint32_t to);

// The entries of `all` (a walk from `begin`) that lie at or after `mark`:
// from the entry at `mark`, or from the one that follows an entry or a wrap
// marker that ends at `mark`.  When nothing in the walk meets `mark` (it is
// not a live position), every entry is new.
[[nodiscard]] std::vector<EntryView> entries_from_mark(const std::vector<EntryView>& all,
                                                       std::uint32_t begin, std::uint32_t end,
                                                       std::uint32_t mark);

}  // namespace qtool
