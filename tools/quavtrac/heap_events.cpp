// The heap messages parsed by hand, replayed per thread into whole calls, and
// the calls accounted.  See heap_events.hpp.
#include "heap_events.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace qtool {

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// ---- the parts of a message ------------------------------------------------------
// Each reader takes the text at `s`, consumes what it reads and returns
// false, consuming nothing of use, when the text does not match.

bool literal(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

// 1 or more decimal digits whose value is at most `max`.
bool digits(std::string_view& s, std::uint64_t max, std::uint64_t& out) {
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (; n < s.size() && s[n] >= '0' && s[n] <= '9'; ++n) {
    const auto d = static_cast<std::uint64_t>(s[n] - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

// A size: a 64-bit unsigned decimal, or a negative 32-bit one as older
// writers showed sizes of 2^31 and above.
bool size_value(std::string_view& s, std::uint64_t& out) {
  if (literal(s, "-")) {
    std::uint64_t magnitude = 0;
    if (!digits(s, std::uint64_t{1} << 31, magnitude) || magnitude == 0) return false;
    out = (std::uint64_t{1} << 32) - magnitude;
    return true;
  }
  return digits(s, kMax64, out);
}

// A line number: -2^31 to 2^32 - 1 (a 32-bit value, signed or not).
bool line_value(std::string_view& s, std::int64_t& out) {
  std::uint64_t magnitude = 0;
  if (literal(s, "-")) {
    if (!digits(s, std::uint64_t{1} << 31, magnitude)) return false;
    out = -static_cast<std::int64_t>(magnitude);
    return true;
  }
  if (!digits(s, 0xFFFFFFFFu, magnitude)) return false;
  out = static_cast<std::int64_t>(magnitude);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "0x" and 1 to 16 hexadecimal digits.
bool pointer_value(std::string_view& s, std::uint64_t& out) {
  if (!literal(s, "0x")) return false;
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (; n < s.size() && hex_digit(s[n]) >= 0; ++n) {
    if (n == 16) return false;
    v = v << 4 | static_cast<std::uint64_t>(hex_digit(s[n]));
  }
  if (n == 0) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

constexpr std::string_view kCut = "####TRUNCATED####";
constexpr std::size_t kCutText = 512;  // the length of a cut trace text, head included

// Whether the whole text after "HEAPI__F: " is one the trace cut at its 512
// characters.
bool cut_text(std::string_view body) {
  return body.size() + kHeapHead.size() + 1 >= kCutText && body.size() >= kCut.size() &&
         body.substr(body.size() - kCut.size()) == kCut;
}

// "F<tail>L)" to the end of the text, where <tail> is " line number:" or
// ", line number:": the file is what lies before the last tail.  A text cut
// at its 512 characters (m.site_cut set) keeps what it holds of the file,
// with line 0.
bool site(std::string_view s, std::string_view tail, HeapMessage& m) {
  if (m.site_cut) {
    std::string_view file = s.substr(0, s.size() - kCut.size());
    if (const std::size_t at = file.rfind(tail); at != std::string_view::npos)
      file = file.substr(0, at);
    m.file = file;
    m.line = 0;
    return true;
  }
  if (s.empty() || s.back() != ')') return false;
  s.remove_suffix(1);
  const std::size_t at = s.rfind(tail);
  if (at == std::string_view::npos) return false;
  m.file = s.substr(0, at);
  std::string_view number = s.substr(at + tail.size());
  return line_value(number, m.line) && number.empty();
}

// "<size>N bytes, file: F line number:L)" for the entry messages with a size.
bool sized_entry(std::string_view s, HeapMessage& m) {
  return literal(s, "size:") && size_value(s, m.size) && literal(s, " bytes, file: ") &&
         site(s, " line number:", m);
}

// "at P successful for N bytes" for the exit messages with a result.
bool result_exit(std::string_view s, HeapMessage& m) {
  return literal(s, " at ") && pointer_value(s, m.ptr) && literal(s, " successful for ") &&
         size_value(s, m.size) && s == " bytes";
}

}  // namespace

std::string pointer_text(std::uint64_t ptr) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(ptr));
  return text;
}

std::optional<HeapMessage> parse_heap_message(std::string_view s) {
  using K = HeapMessage::Kind;
  HeapMessage m;
  bool ok = false;
  const bool cut = cut_text(s);
  if (literal(s, "-> ")) {
    m.site_cut = cut;
    if (literal(s, "malloc(")) {
      m.kind = K::MallocIn;
      ok = sized_entry(s, m);
    } else if (literal(s, "realloc(")) {
      m.kind = K::ReallocIn;
      ok = sized_entry(s, m);
    } else if (literal(s, "strdup(")) {
      m.kind = K::StrdupIn;
      ok = sized_entry(s, m);
    } else if (literal(s, "calloc(number:")) {
      m.kind = K::CallocIn;
      ok = size_value(s, m.number) && literal(s, " bytes, ") && sized_entry(s, m);
    } else if (literal(s, "free(ptr:")) {
      m.kind = K::FreeIn;
      ok = pointer_value(s, m.ptr) && literal(s, ", file: ") && site(s, ", line number:", m);
    }
  } else if (literal(s, "<- ")) {
    if (literal(s, "malloc")) {
      m.kind = K::MallocOut;
      ok = result_exit(s, m);
    } else if (literal(s, "calloc")) {
      m.kind = K::CallocOut;
      ok = result_exit(s, m);
    } else if (literal(s, "realloc")) {
      m.kind = K::ReallocOut;
      ok = result_exit(s, m);
    } else if (literal(s, "free at ")) {
      m.kind = K::FreeOut;
      ok = pointer_value(s, m.ptr) && s == " successful";
    } else if (s == "strdup") {
      m.kind = K::StrdupOut;
      ok = true;
    }
  }
  if (!ok) return std::nullopt;
  return m;
}

// ---- the ledger --------------------------------------------------------------------

HeapLedger::SiteId HeapLedger::site_id(const HeapSite& site) {
  if (const auto it = site_ids_.find({site.file, site.line}); it != site_ids_.end())
    return it->second;
  const SiteId id = sites_.size();
  sites_.push_back(site);
  site_ids_.emplace(std::pair<std::string_view, std::int64_t>{sites_.back().file, site.line}, id);
  return id;
}

void HeapLedger::call(const HeapCall& c) {
  using K = HeapCall::Kind;
  switch (c.kind) {
    case K::Free: release(c.pid, c.ptr, site_id(c.site)); return;
    case K::Realloc:
      ++allocations_;
      if (realloc_failed(c.ptr, c.bytes)) {
        ++failed_reallocs_;  // the old block stays live
        return;
      }
      if (c.old_ptr != 0) release(c.pid, c.old_ptr, site_id(c.site));
      if (c.ptr != 0) allocate(c.pid, c.ptr, site_id(c.site), c.bytes);
      return;
    case K::Malloc:
    case K::Calloc:
    case K::Strdup:
      ++allocations_;
      if (c.ptr != 0) allocate(c.pid, c.ptr, site_id(c.site), c.bytes);
      return;
  }
}

void HeapLedger::allocate(std::int64_t pid, std::uint64_t ptr, SiteId site, std::uint64_t bytes) {
  processes_[pid].allocate(ptr, Blocks::Block{site, bytes, gaps_, false});
}

void HeapLedger::release(std::int64_t pid, std::uint64_t ptr, SiteId site) {
  Blocks& blocks = processes_[pid];
  if (blocks.release(ptr, site, gaps_)) return;
  const Blocks::BadFree b = blocks.bad_free(ptr, gaps_);
  HeapReport::BadFree bad{pid, ptr, sites_[site], b.twice ? sites_[b.first] : HeapSite{},
                          b.across_gap};
  (b.twice ? double_frees_ : unknown_frees_).push_back(std::move(bad));
}

std::uint64_t HeapLedger::blocks_in_use() const {
  std::uint64_t n = 0;
  for (const auto& [pid, blocks] : processes_) n += blocks.blocks();
  return n;
}

std::uint64_t HeapLedger::bytes_in_use() const {
  std::uint64_t n = 0;
  for (const auto& [pid, blocks] : processes_) n = saturating_add(n, blocks.bytes());
  return n;
}

HeapReport HeapLedger::report() const {
  HeapReport r;
  HeapSiteTally<HeapSite> tally;
  for (const auto& [pid, blocks] : processes_)
    blocks.for_each(
        [&](const Blocks::Block& b) { tally.add(sites_[b.site], b.bytes, b.gaps != gaps_); });
  tally.into(r);
  r.double_frees = double_frees_;
  r.unknown_frees = unknown_frees_;
  r.failed_reallocs = failed_reallocs_;
  r.allocations = allocations_;
  return r;
}

// ---- the replay ----------------------------------------------------------------------

HeapReplay::Outcome HeapReplay::entry(std::int64_t pid, std::int64_t tid, std::int64_t ts_us,
                                      std::string_view text) {
  if (text.substr(0, kHeapHead.size()) != kHeapHead) return Outcome::NotHeap;
  text.remove_prefix(kHeapHead.size());
  const std::optional<HeapMessage> m =
      text.substr(0, 1) == " " ? parse_heap_message(text.substr(1)) : std::nullopt;
  if (!m) {
    ++malformed_;
    return Outcome::Malformed;
  }
  const Outcome o = message(threads_[{pid, tid}], *m, pid, tid, ts_us);
  if (o == Outcome::Broken) ++broken_;
  return o;
}

void HeapReplay::finish() {
  for (auto& [key, t] : threads_)
    if (t.step == Step::Free) end(t);
}

void HeapReplay::begin(Thread& t, HeapCall::Kind kind, Step step, const HeapMessage& m,
                       std::int64_t pid, std::int64_t tid, std::int64_t ts_us) {
  t.step = step;
  t.call = HeapCall{kind, pid, tid, ts_us, HeapSite{std::string(m.file), m.line}, m.size, 0, 0};
  if (kind == HeapCall::Kind::Free) t.call.ptr = m.ptr;
}

// Ends the call a thread was making, counting it in the ledger.
void HeapReplay::end(Thread& t) {
  ledger_.call(t.call);
  t.step = Step::Idle;
  t.ended = true;
}

// What a call cut short by a missing message still tells: a free was made,
// and a realloc whose "<- malloc" was seen has its result.
bool HeapReplay::abandon(Thread& t) {
  switch (t.step) {
    case Step::Idle: return false;
    case Step::Free:
    case Step::ReallocDone: end(t); return true;
    default:
      t.step = Step::Idle;
      t.ended = true;
      return true;
  }
}

HeapReplay::Outcome HeapReplay::message(Thread& t, const HeapMessage& m, std::int64_t pid,
                                        std::int64_t tid, std::int64_t ts_us) {
  using K = HeapMessage::Kind;
  using C = HeapCall::Kind;
  const bool tail_ok = t.tail_ok;
  t.tail_ok = false;
  bool broken = false;

  // The messages a thread's current call expects next.
  switch (t.step) {
    case Step::Malloc:
      if (m.kind == K::MallocOut) {
        t.call.ptr = m.ptr;
        t.call.bytes = m.size;
        end(t);
        t.tail_ok = true;
        t.tail_ptr = m.ptr;
        return Outcome::Replayed;
      }
      break;
    case Step::Calloc:
      if (m.kind == K::CallocOut) {
        t.call.ptr = m.ptr;
        t.call.bytes = m.size;
        end(t);
        return Outcome::Replayed;
      }
      break;
    case Step::Free:
      if (m.kind == K::FreeOut) {
        // The exit message names the block freed: should it differ from the
        // entry's, a message between them was lost.
        broken = m.ptr != t.call.ptr;
        if (broken) ledger_.gap();
        t.call.ptr = m.ptr;
        end(t);
        return broken ? Outcome::Broken : Outcome::Replayed;
      }
      break;
    case Step::Strdup:
      if (m.kind == K::MallocIn) {
        t.step = Step::StrdupMalloc;
        return Outcome::Replayed;
      }
      break;
    case Step::StrdupMalloc:
      if (m.kind == K::MallocOut) {
        t.call.ptr = m.ptr;
        t.call.bytes = m.size;
        ledger_.call(t.call);
        t.step = Step::StrdupDone;
        return Outcome::Replayed;
      }
      break;
    case Step::StrdupDone:
      if (m.kind == K::StrdupOut) {
        t.step = Step::Idle;
        t.ended = true;
        return Outcome::Replayed;
      }
      break;
    case Step::Realloc:
      if (m.kind == K::FreeIn) {
        t.call.old_ptr = m.ptr;
        t.step = Step::ReallocFree;
        return Outcome::Replayed;
      }
      break;
    case Step::ReallocFree:
      if (m.kind == K::FreeOut && m.ptr == t.call.old_ptr) {
        t.step = Step::ReallocFreed;
        return Outcome::Replayed;
      }
      break;
    case Step::ReallocFreed:
      if (m.kind == K::MallocIn) {
        t.step = Step::ReallocMalloc;
        return Outcome::Replayed;
      }
      break;
    case Step::ReallocMalloc:
      if (m.kind == K::MallocOut) {
        t.call.ptr = m.ptr;
        t.call.bytes = m.size;
        t.step = Step::ReallocDone;
        return Outcome::Replayed;
      }
      break;
    case Step::ReallocDone:
      if (m.kind == K::ReallocOut) {
        t.call.ptr = m.ptr;
        t.call.bytes = m.size;
        end(t);
        return Outcome::Replayed;
      }
      break;
    case Step::Idle: break;
  }

  // Not what the call expects: the call the thread was making lost the rest
  // of its messages (its entry message is in the input, so the loss lies
  // inside the input).
  if (abandon(t)) {
    broken = true;
    ledger_.gap();
  }

  switch (m.kind) {
    case K::MallocIn: begin(t, C::Malloc, Step::Malloc, m, pid, tid, ts_us); break;
    case K::CallocIn: begin(t, C::Calloc, Step::Calloc, m, pid, tid, ts_us); break;
    case K::ReallocIn: begin(t, C::Realloc, Step::Realloc, m, pid, tid, ts_us); break;
    case K::StrdupIn: begin(t, C::Strdup, Step::Strdup, m, pid, tid, ts_us); break;
    case K::FreeIn: begin(t, C::Free, Step::Free, m, pid, tid, ts_us); break;
    case K::StrdupOut:
    case K::ReallocOut:
      // The end of a strdup or realloc whose first messages the input does
      // not hold, right after the "<- malloc" that counted its block.
      if (tail_ok && (m.kind == K::StrdupOut || m.ptr == t.tail_ptr)) return Outcome::Replayed;
      [[fallthrough]];
    case K::MallocOut:
    case K::CallocOut:
    case K::FreeOut: {
      // An exit message whose entry message the input does not hold.
      const C kind = m.kind == K::FreeOut     ? C::Free
                     : m.kind == K::CallocOut ? C::Calloc
                     : m.kind == K::StrdupOut ? C::Strdup
                                              : C::Malloc;
      // Once the thread is under way, its messages before this one are lost.
      if (t.started && !broken) {
        broken = true;
        ledger_.gap();
      }
      if (m.kind != K::StrdupOut)
        ledger_.call(HeapCall{kind, pid, tid, ts_us, kUnknownSite,
                              m.kind == K::FreeOut ? 0 : m.size, m.ptr, 0});
      t.tail_ok = m.kind == K::MallocOut;
      t.tail_ptr = m.ptr;
      t.ended = true;
      break;
    }
  }
  if (t.step != Step::Idle && t.ended) t.started = true;
  return broken ? Outcome::Broken : Outcome::Replayed;
}

}  // namespace qtool
