/*
 * Copies a ring out of shared memory under the buffer lock and turns the copy into entry views
 * once the lock is released. RingCopy::take does the copying and RingCopy::entries the walk;
 * snapshot_ring and both cursors are built on that pair. The cursors differ in where their
 * position lives: ReaderCursor finds its last entry again in the next copy, while ConsumerCursor
 * stores readMark in the segment during the same hold as the copy. The views point into the copy's
 * data, so the RingCopy has to outlive them.
 */
#include "snapshot.hpp"

#include <cstdio>
#include <cstring>

#include "region.hpp"
#include "segment.hpp"
#include "tool.hpp"

namespace qtool {

using quavtrac::load;
namespace hdr = quavtrac::hdr;

std::string_view ring_label(RingName r) {
  switch (r) {
    case RingName::Main: return "main";
    case RingName::Component98: return "component98";
    case RingName::Component99: return "component99";
    case RingName::Private: return "private";
  }
  return "main";
}

RingName component_ring_name(int id) {
  return id == XTR_COMPONENT_BUFFER_FIRST ? RingName::Component98 : RingName::Component99;
}

// The lock has to cover the whole function, because data, begin, end and read_mark must describe
// the same moment. A ring without a read mark passes a null pointer and gets 0.
void RingCopy::take(const quavtrac::RingRef& live, RingName ring) {
  name = ring;
  id = live.id;
  cap = live.cap;
  data.resize(static_cast<std::size_t>(cap) + 2);
  std::memcpy(data.data(), live.data, data.size());
  begin = load<std::uint32_t>(live.begin);
  end = load<std::uint32_t>(live.end);
  read_mark = live.read_mark ? load<std::uint32_t>(live.read_mark) : 0;
}

std::vector<EntryView> RingCopy::entries() {
  // The copy's own begin and end are what the walk reads and repairs; the
  // read mark is left out, so the consumer's value stays as it was copied.
  const quavtrac::RingRef ref{
      data.data(), cap, reinterpret_cast<byte_t*>(&begin), reinterpret_cast<byte_t*>(&end),
      nullptr,     id};
  const quavtrac::Reader reader = name == RingName::Main      ? quavtrac::Reader::Fetch
                                  : name == RingName::Private ? quavtrac::Reader::FetchPidTid
                                                              : quavtrac::Reader::Print;
  std::vector<EntryView> out;
  quavtrac::walk_ring(ref, reader, [&](const EntryView& e) { out.push_back(e); });
  return out;
}

RingCopy snapshot_ring(xtr_hdr* h, int id, bool clear) {
  RingCopy copy;
  if (id == 0) {
    BufferLockGuard lock;
    copy.take(quavtrac::main_ring(h), RingName::Main);
    return copy;
  }
  const auto index = static_cast<std::size_t>(id - XTR_COMPONENT_BUFFER_FIRST);
  const std::uint32_t offset =
      load<std::uint32_t>(reinterpret_cast<const byte_t*>(h) + hdr::kCompOffset + 4 * index);
  if (offset != quavtrac::kComponentOffsets[index])
    std::fprintf(stderr,
                 "quavtrac: compOffset[%zu] of the segment is %u, not %u: component buffer %d is "
                 "read at the place of the layout\n",
                 index, offset, quavtrac::kComponentOffsets[index], id);
  const quavtrac::RingRef live = quavtrac::component_ring_at_layout(h, id);
  BufferLockGuard lock;
  copy.take(live, component_ring_name(id));
  if (clear) quavtrac::clear_component_ring(live);
  return copy;
}

// With entries at 100 (length 40) and, after a wrap, at 0, a mark of 140 is no entry's pos, but
// prev_end is 140 when the entry at 0 is examined, so the result starts there.
std::vector<EntryView> entries_from_mark(const std::vector<EntryView>& all, std::uint32_t begin,
                                         std::uint32_t end, std::uint32_t mark) {
  if (mark == end) return {};
  std::uint32_t prev_end = begin;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const EntryView& e = all[i];
    if (e.pos == mark || prev_end == mark)
      return std::vector<EntryView>(all.begin() + static_cast<std::ptrdiff_t>(i), all.end());
    prev_end = e.pos + e.length;
  }
  return all;
}

// Offsets are used again once the ring wraps, so pos alone could match a newer entry; the stamp
// and ids tell the two apart.
bool ReaderCursor::Last::is(const EntryView& e) const {
  return e.pos == pos && e.length == length && e.sec() == sec && e.usec() == usec &&
         e.pid() == pid && e.tid() == tid;
}

Batch ReaderCursor::read() {
  Batch b;
  {
    BufferLockGuard lock;
    b.copy.take(quavtrac::main_ring(h_), RingName::Main);
  }
  const std::uint32_t begin = b.copy.begin;
  const std::uint32_t end = b.copy.end;
  const std::uint32_t mark = b.copy.read_mark;
  std::vector<EntryView> all = b.copy.entries();
  const bool repaired = begin != b.copy.begin || end != b.copy.end;

  if (first_) {
    first_ = false;
    if (start_ == StartAt::Begin || repaired)
      b.entries = all;
    else if (start_ == StartAt::Mark)
      b.entries = entries_from_mark(all, b.copy.begin, b.copy.end, mark);
  } else if (!all.empty()) {
    std::size_t from = 0;
    bool found = false;
    if (have_last_) {
      // Searching from the newest entry backwards: if the last one returned is at index 6 of 10,
      // from becomes 7 and three entries are new. If it is not found, from stays 0.
      for (std::size_t i = all.size(); i-- > 0;) {
        if (last_.is(all[i])) {
          from = i + 1;
          found = true;
          break;
        }
      }
    }
    if (have_last_ && !found) {
      b.lost = 1;
      b.lost_at_least = true;
    }
    b.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  // The position is the newest entry of the copy, whether or not it was new.
  if (!all.empty()) {
    // This also runs on a first read that returned nothing (StartAt::End), so the next read has an
    // entry to continue from.
    const EntryView& e = all.back();
    last_ = Last{e.pos, e.length, e.sec(), e.usec(), e.pid(), e.tid()};
    have_last_ = true;
  }
  return b;
}

Batch ConsumerCursor::read() {
  Batch b;
  std::uint32_t mark = 0;
  std::uint32_t overruns = 0;
  {
    BufferLockGuard lock;
    b.copy.take(quavtrac::main_ring(h_), RingName::Main);
    mark = b.copy.read_mark;
    if (first_ && start_ == StartAt::Begin) mark = b.copy.begin;
    if (first_ && start_ == StartAt::End) mark = b.copy.end;
    // Must stay in the same hold as the copy: an entry written between the two would be marked as
    // read without being in the batch.
    hdr::ReadMark::set(h_, b.copy.end);
    hdr::NewEntries::set(h_, 0);
    overruns = hdr::OverrunCount::get(h_);
  }
  // The first read only sets the baseline. The unsigned difference survives a wrap of the counter:
  // from 4294967295 to 2 it gives 3.
  b.lost = first_ ? 0 : overruns - last_overruns_;
  last_overruns_ = overruns;
  first_ = false;

  const std::uint32_t begin = b.copy.begin;
  const std::uint32_t end = b.copy.end;
  const std::vector<EntryView> all = b.copy.entries();
  // A repair of the copy (begin or end past the ring) moved them; the mark
  // is judged against the chain as the walk saw it.
  const bool repaired = begin != b.copy.begin || end != b.copy.end;
  b.entries = repaired ? all : entries_from_mark(all, b.copy.begin, b.copy.end, mark);
  return b;
}

}  // namespace qtool
