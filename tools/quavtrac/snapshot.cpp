#include "snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "event.hpp"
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

std::int64_t chain_steps(const RingCopy& c, std::uint32_t from, std::uint32_t to) {
  // One pass holds at most cap / 48 entries and a wrap marker or two.
  const std::int64_t bound = c.cap / quavtrac::entry::kOverhead + 4;
  std::uint32_t p = from;
  std::int64_t n = 0;
  while (p != to) {
    if (n > bound || p > c.cap) return -1;
    const auto len = load<std::uint16_t>(c.data.data() + p);
    if (len == 0) {
      p = 0;
    } else {
      if (std::uint64_t{p} + len > c.cap) return -1;
      p += len;
    }
    ++n;
  }
  return n;
}

// Offsets are used again once the ring wraps, so pos alone could match a newer entry; the stamp
// and ids tell the two apart.
bool ReaderCursor::Last::is(const EntryView& e) const {
  return e.pos == pos && e.length == length && e.sec() == sec && e.usec() == usec &&
         e.pid() == pid && e.tid() == tid;
}

constexpr std::uint32_t kLongest = XTR_MAX_TEXT + quavtrac::entry::kOverhead;

std::uint64_t ReaderCursor::lost_bound(const RingCopy& copy, std::uint32_t begin, const Counts& c,
                                       std::size_t present) const {
  std::uint64_t bound = 0;
  // newEntries only grows but when a drain resets it: a count below the one
  // of the read before was reset since, and counts appends after the reset.
  const std::uint64_t appended = c.new_entries >= seen_.counts.new_entries
                                     ? c.new_entries - seen_.counts.new_entries
                                     : c.new_entries;
  if (appended > present) bound = appended - present;
  // While nobody moves readMark, it follows `begin` from the first eviction
  // that reaches it, and overrunCount counts every eviction step: those of
  // the entries (and wrap markers) this reader had already seen, then those
  // of the entries it lost, with at most one wrap marker per pass of at least
  // 117 entries of the longest text.
  if (seen_.mark == seen_.begin && copy.read_mark == begin && c.overruns >= seen_.counts.overruns) {
    const std::uint64_t k = c.overruns - seen_.counts.overruns;
    if (k > seen_.steps) {
      const std::uint64_t steps = k - seen_.steps;
      const std::uint64_t markers = steps / 117 + 1;
      if (steps > markers) bound = std::max(bound, steps - markers);
    }
  }
  // The bytes from where this reader stopped to the new `begin` held lost
  // entries, of 560 bytes at most each, but for the unused end of a pass.
  const std::uint32_t dist = begin >= seen_.end ? begin - seen_.end : copy.cap - seen_.end + begin;
  if (dist > kLongest + 1) bound = std::max<std::uint64_t>(bound, (dist - kLongest - 1) / kLongest);
  return bound;
}

ReaderCursor::Gap ReaderCursor::judge_gap(const RingCopy& copy, std::uint32_t begin,
                                          const Counts& c,
                                          const std::vector<EntryView>& all) const {
  const std::size_t present = all.size();
  // A drain at work between the two reads resets newEntries (and moves
  // readMark other than by following `begin`, and announces itself).
  const bool mark_followed_begin = seen_.mark == seen_.begin && copy.read_mark == begin;
  const bool drained = seen_.counts.consumer || c.consumer ||
                       c.new_entries < seen_.counts.new_entries ||
                       (copy.read_mark != seen_.mark && !mark_followed_begin);
  if (!drained) {
    const std::uint64_t appended = c.new_entries - seen_.counts.new_entries;
    if (appended == present) return {};
    if (appended > present) return {appended - present, true};
    // Fewer appends than entries: a reset that left no other trace; judged
    // as with a drain.
  }
  // A ring that was empty and has room for two of the longest entries has
  // evicted nothing since: eviction leaves less free than that, and only
  // eviction frees space.
  if (!have_last_) {
    std::uint64_t used = 0;
    for (const EntryView& e : all) used += e.length;
    if (used + 2 * kLongest + 2 < copy.cap) return {};
  }
  const std::uint64_t bound = lost_bound(copy, begin, c, present);
  // The entry after this reader's position is the oldest one now (directly,
  // or after the wrap marker written there): nothing was lost, or a whole
  // pass or more.
  const bool at_position =
      begin == seen_.end || (begin == 0 && seen_.end + 2 <= copy.cap &&
                             load<std::uint16_t>(copy.data.data() + seen_.end) == 0);
  if (at_position) return {bound, true};
  return {std::max<std::uint64_t>(bound, 1), true};
}

Batch ReaderCursor::read() {
  Batch b;
  Counts counts;
  {
    BufferLockGuard lock;
    b.copy.take(quavtrac::main_ring(h_), RingName::Main);
    counts.overruns = quavtrac::consumer_position(h_).overruns;
    counts.new_entries = hdr::NewEntries::get(h_);
    counts.consumer = hdr::EventWaiter::get(h_) != 0;
  }
  const std::uint32_t begin = b.copy.begin;
  const std::uint32_t end = b.copy.end;
  std::vector<EntryView> all = b.copy.entries();
  const bool repaired = begin != b.copy.begin || end != b.copy.end;
  new_bytes_ = 0;

  if (first_) {
    first_ = false;
    if (start_ == StartAt::Begin || repaired)
      b.entries = all;
    else if (start_ == StartAt::Mark)
      b.entries = entries_from_mark(all, b.copy.begin, b.copy.end, b.copy.read_mark);
  } else if (!all.empty()) {
    std::size_t from = 0;
    bool found = false;
    if (have_last_) {
      for (std::size_t i = all.size(); i-- > 0;) {
        if (last_.is(all[i])) {
          from = i + 1;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      // Every entry of the copy came after this reader's position.
      const Gap gap = judge_gap(b.copy, begin, counts, all);
      b.lost = gap.lost;
      b.lost_at_least = gap.at_least;
      if (gap.lost != 0 || gap.at_least) new_bytes_ = b.copy.cap;
    }
    b.entries.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }
  if (new_bytes_ == 0)
    for (const EntryView& e : b.entries) new_bytes_ += e.length;
  // The position is the newest entry of the copy, whether or not it was new.
  if (!all.empty()) {
    const EntryView& e = all.back();
    last_ = Last{e.pos, e.length, e.sec(), e.usec(), e.pid(), e.tid()};
    have_last_ = true;
  }
  if (!all.empty() || !have_last_) {
    const std::int64_t steps = chain_steps(b.copy, b.copy.begin, b.copy.end);
    seen_ = Seen{b.copy.begin, b.copy.end, b.copy.read_mark, counts,
                 static_cast<std::uint32_t>(steps < 0 ? 0 : steps)};
  }
  return b;
}

Batch ConsumerCursor::read() {
  if (deferred_ && !first_) return read_on();
  Batch b;
  std::uint32_t mark = 0;
  {
    BufferLockGuard lock;
    b.copy.take(quavtrac::main_ring(h_), RingName::Main);
    mark = b.copy.read_mark;
    b.header_mark = mark;
    if (first_ && start_ == StartAt::Begin) mark = b.copy.begin;
    if (first_ && start_ == StartAt::End) mark = b.copy.end;
    b.overruns = quavtrac::consumer_take(h_).overruns;
  }
  b.mark = mark;
  b.read_to = b.copy.end;
  // --from end leaves what came before, its losses included.
  const bool skip = first_ && start_ == StartAt::End;
  first_ = false;

  const std::uint32_t begin = b.copy.begin;
  const std::uint32_t end = b.copy.end;
  const std::vector<EntryView> all = b.copy.entries();
  // A repair of the copy (begin or end past the ring) moved them; the mark
  // is judged against the chain as the walk saw it.
  const bool repaired = begin != b.copy.begin || end != b.copy.end;
  b.entries = repaired ? all : entries_from_mark(all, b.copy.begin, b.copy.end, mark);
  if (!skip) {
    b.lost = b.overruns;
    // A mark that is no position of the chain (nor its end) is proof of a
    // loss that no count recorded: a damaged header, a count reset from
    // outside.
    if (b.lost == 0 && !repaired && mark != end && chain_steps(b.copy, begin, mark) < 0) {
      b.lost = 1;
      b.lost_at_least = true;
    }
  }
  if (deferred_) {
    // overrunCount counts from where the mark was when it was last taken
    // back to 0: as many steps before the mark as it says.
    const std::int64_t steps = repaired ? -1 : chain_steps(b.copy, b.header_mark, b.read_to);
    read_steps_ = b.overruns + static_cast<std::uint64_t>(steps < 0 ? 0 : steps);
    b.steps = read_steps_;
    pos_ = b.read_to;
  }
  return b;
}

Batch ConsumerCursor::read_on() {
  Batch b;
  {
    BufferLockGuard lock;
    b.copy.take(quavtrac::main_ring(h_), RingName::Main);
    b.header_mark = b.copy.read_mark;
    b.overruns = quavtrac::consumer_take(h_).overruns;
  }
  b.read_to = b.copy.end;
  const std::uint32_t begin = b.copy.begin;
  const std::uint32_t end = b.copy.end;
  const std::vector<EntryView> all = b.copy.entries();
  const bool repaired = begin != b.copy.begin || end != b.copy.end;
  const std::uint64_t ahead = read_steps_ - committed_steps_;
  if (b.overruns > ahead) {
    // The writers' evictions went past where the last read ended, the mark
    // with them to the oldest entry: those beyond the steps read are lost.
    b.lost = b.overruns - ahead;
    b.mark = b.header_mark;
    const std::int64_t steps = repaired ? -1 : chain_steps(b.copy, b.mark, end);
    b.entries = repaired ? all : entries_from_mark(all, begin, end, b.mark);
    read_steps_ = committed_steps_ + b.overruns + static_cast<std::uint64_t>(steps < 0 ? 0 : steps);
  } else {
    b.mark = pos_;
    const bool live = !repaired && (pos_ == end || chain_steps(b.copy, begin, pos_) >= 0);
    const std::int64_t steps = live ? chain_steps(b.copy, pos_, end) : -1;
    if (steps < 0) {
      // Where the last read ended is no position of the chain, and no count
      // says why (a damaged header, a ring reset from outside).
      b.lost = 1;
      b.lost_at_least = true;
      b.entries = all;
      const std::int64_t whole = repaired ? -1 : chain_steps(b.copy, begin, end);
      read_steps_ += static_cast<std::uint64_t>(whole < 0 ? 0 : whole);
    } else {
      b.entries = entries_from_mark(all, begin, end, pos_);
      read_steps_ += static_cast<std::uint64_t>(steps);
    }
  }
  b.steps = read_steps_;
  pos_ = b.read_to;
  return b;
}

void ConsumerCursor::commit(const BatchEnd& e) {
  BufferLockGuard lock;
  const std::uint32_t overruns = quavtrac::consumer_position(h_).overruns;
  const std::uint64_t ahead = e.steps - committed_steps_;
  // Evictions beyond the settled batch stay counted, from its end on; short
  // of it, the mark moves to its end.
  if (overruns > ahead)
    quavtrac::consumer_carry_overruns(h_, static_cast<std::uint32_t>(overruns - ahead));
  else
    quavtrac::consumer_advance(h_, e.read_to);
  committed_steps_ = e.steps;
}

void ConsumerCursor::commit(const Batch& b) {
  BufferLockGuard lock;
  const auto [mark, overruns] = quavtrac::consumer_position(h_);
  const auto done = [&] { quavtrac::consumer_advance(h_, b.read_to); };
  // No eviction reached the mark while the batch was written (or the count
  // was reset from outside: what it said is gone either way).
  if (overruns <= b.overruns) return done();
  // Writers evicted k entries from the mark on since the read, the mark
  // following `begin`.  When all of them were entries up to the batch's end,
  // nothing is lost.  Otherwise the mark stays with `begin` and the count
  // keeps the evictions of entries after the batch, for the next read.
  const std::uint64_t k = overruns - b.overruns;
  const std::int64_t to_end = chain_steps(b.copy, b.header_mark, b.read_to);
  const std::int64_t to_mark = chain_steps(b.copy, b.header_mark, mark);
  const std::uint64_t ours = to_end < 0 ? 0 : static_cast<std::uint64_t>(to_end);
  if (k <= ours || (to_mark >= 0 && to_mark <= to_end && static_cast<std::uint64_t>(to_mark) == k))
    return done();
  quavtrac::consumer_carry_overruns(h_, static_cast<std::uint32_t>(k - ours));
}

}  // namespace qtool
