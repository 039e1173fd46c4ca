// Fuzz target for the rings: a trace region and a small stand-alone ring with
// arbitrary damage, then a sequence of appends and reads, then checks.
//
// The region is allocated on the heap at exactly XTR_SHM_SIZE bytes and
// pxtr_hdr points at it, so a read or write past its end (or past the small
// ring's allocation) is an overrun that AddressSanitizer reports.  The target
// arms once in a private IPC namespace, only so that the fetches find a
// buffer lock; nothing touches the host's segment or semaphores.
//
// Input: a flags byte, the small ring's capacity, then up to kMaxOps
// operations, each a selector byte and its operands:
//   damage   header fields (begin, end, readMark, newEntries, the notify
//            fields), ring offsets and sizes, bytes and entry lengths at
//            chosen positions, chains of lengths, compOffset
//   append   one entry or a run of entries to the main ring, the small ring
//            (as the private buffer's append) or a component id
//   read     walk_ring with each reader; the fetch's walk with
//            write_fetched_line; xtr_fetch and the filtered fetch under the
//            lock; xtr_dump_component_buffer (standard output is in memory)
//
// After the operations, for every ring: one walk repairs what it finds; then
// every reader walks it without a report, over the same entries, and the
// target's own reading of the invariants agrees.  An append to the ring so
// repaired leaves end below the capacity and apart from begin, the ring stays
// sound without a report, and the new entry is the newest one the walk
// meets, with its text and stamp.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "arm.hpp"
#include "fetch.hpp"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"
#include "identity.hpp"
#include "region.hpp"
#include "ring.hpp"

namespace {

using namespace quavtrac;
using qtr_fuzz::check;
using qtr_fuzz::FuzzInput;
using qtr_fuzz::StdoutSink;

constexpr int kMaxOps = 64;
constexpr std::uint32_t kMinSmallCap = 64;
constexpr std::uint32_t kMaxSmallCap = 8192;
constexpr std::size_t kMaxText = XTR_MAX_TEXT;

byte_t* region = nullptr;
std::int32_t lockSemId = -1;
std::int32_t eventSemId = -1;

enum RingId : std::uint32_t { kMain = 0, kComp98 = 1, kComp99 = 2, kSmall = 3, kRings = 4 };

// Component rings an iteration named, and so may have written; only these
// are cleared for the next one (2.3 MB of the region's 2.4 MB are theirs).
bool dirty[XTR_NUM_COMPONENT_BUFFER_ENTRIES] = {};

void touch(std::uint32_t r) {
  if (r == kComp98 || r == kComp99) dirty[r - kComp98] = true;
}
void touch_id(int id) {
  if (is_component_id(id)) dirty[id - XTR_COMPONENT_BUFFER_FIRST] = true;
}

struct Small {
  std::unique_ptr<byte_t[]> bytes;  // xtr_buf head, cap + 2 bytes of data
  std::uint32_t cap = 0;
};

xtr_hdr* hdr_of() { return reinterpret_cast<xtr_hdr*>(region); }

RingRef ring_ref(std::uint32_t r, const Small& small) {
  switch (r) {
    case kMain: return main_ring(hdr_of());
    case kComp98: return component_ring(hdr_of(), 98);
    case kComp99: return component_ring(hdr_of(), 99);
    default: return standalone_ring(small.bytes.get(), small.cap);
  }
}

// The ring's place without the repairing lookup of component_ring, for the
// damage operations (which must be able to leave compOffset wrong).
RingRef raw_ring_ref(std::uint32_t r, const Small& small) {
  if (r == kComp98 || r == kComp99) {
    const std::uint32_t index = r - kComp98;
    byte_t* b = region + hdr::kCompArea + kComponentOffsets[index];
    return RingRef{b + buf::kData, componentBufferSizes[index], buf::Begin::at(b), buf::End::at(b),
                   nullptr,        static_cast<int>(97 + r)};
  }
  if (r == kMain) {
    return RingRef{region + hdr::kBuffer, XTR_BUFFER_SIZE,           hdr::Begin::at(region),
                   hdr::End::at(region),  hdr::ReadMark::at(region), 0};
  }
  return ring_ref(r, small);
}

// An offset as damage likes them: anything, inside, near the top, or just
// past the capacity.
std::uint32_t offset_value(FuzzInput& in, std::uint32_t cap) {
  switch (in.u8() % 4) {
    case 0: return in.u32();
    case 1: return in.below(cap + 1);
    case 2: {
      const std::uint32_t back = in.below(600);
      return back > cap ? 0 : cap - back;
    }
    default: return cap + in.below(4);
  }
}

// A text of exactly n + 1 bytes in its own allocation, as a caller's.
struct Text {
  std::unique_ptr<char[]> p;
  std::uint16_t n = 0;
};

Text make_text(FuzzInput& in) {
  Text t;
  const std::string s = in.string(kMaxText);
  t.n = static_cast<std::uint16_t>(s.size());
  t.p.reset(new char[t.n + 1u]);
  std::memcpy(t.p.get(), s.data(), t.n);
  t.p[t.n] = '\0';
  return t;
}

Stamp make_stamp(FuzzInput& in) {
  Stamp s{};
  s.pid = in.flag() ? current_pid() : static_cast<int>(in.u32());
  s.tid = static_cast<int>(in.u32());
  s.sec = static_cast<std::int64_t>(in.u64());
  s.usec = static_cast<std::int64_t>(in.u64());
  return s;
}

void append_to(std::uint32_t target, const Small& small, const char* text, std::uint16_t n,
               const Stamp& s) {
  touch(target);
  switch (target) {
    case kMain: xtr_add_entry(main_ring(hdr_of()), text, n, s); break;
    case kComp98: xtr_add_entry_cb(98, text, n, s); break;
    case kComp99: xtr_add_entry_cb(99, text, n, s); break;
    case kSmall: xtr_add_entryP(standalone_ring(small.bytes.get(), small.cap), text, n, s); break;
    default: {  // an identifier that names no component buffer: nothing happens
      constexpr int kOthers[] = {0, 97, 100, -1, 198};
      xtr_add_entry_cb(kOthers[target % 5], text, n, s);
      break;
    }
  }
}

// Every entry a walk hands out lies inside its ring; reading its first and
// last byte lets AddressSanitizer confirm that.
void check_view(const RingRef& r, const EntryView& e) {
  check(e.length >= entry::kOverhead, "walk met an entry shorter than its head");
  check(e.pos + e.length <= r.cap, "walk met an entry past the capacity");
  check(e.head == r.data + e.pos, "entry view not at its position");
  const volatile byte_t* bytes = e.head;
  static_cast<void>(bytes[0]);
  static_cast<void>(bytes[e.length - 1u]);
}

std::uint32_t walk_checked(const RingRef& r, Reader reader) {
  return walk_ring(r, reader, [&r](const EntryView& e) { check_view(r, e); });
}

// n bytes at p all equal to c, without a byte loop the coverage
// instrumentation would slow down.
bool all_bytes_are(const char* p, std::size_t n, char c) {
  return n == 0 || (p[0] == c && std::memcmp(p, p + 1, n - 1) == 0);
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'A' && c <= 'F'); }

// The 36-character head "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT ".
bool head_ok(const char* l) {
  for (int i = 0; i < 10; ++i)
    if (!is_dec(l[i])) return false;
  for (int i = 11; i < 17; ++i)
    if (!is_dec(l[i])) return false;
  for (int i = 18; i < 26; ++i)
    if (!is_hex(l[i])) return false;
  for (int i = 27; i < 35; ++i)
    if (!is_hex(l[i])) return false;
  return l[10] == '.' && l[17] == ' ' && l[26] == ':' && l[35] == ' ';
}

// The fetched line of `e`, worked out from the entry alone.
void check_line(const EntryView& e, const char* line, std::uint32_t size) {
  check(size == e.length - 11u, "fetched line has the wrong size");
  check(line[size - 1] == '\0', "fetched line not terminated");
  check(std::memchr(line, 0, size - 1) == nullptr, "fetched line holds an early NUL");
  char head[64];
  const std::int64_t sec = e.sec();
  if (sec >= 0 && sec < 10'000'000'000)
    std::snprintf(head, sizeof head, "%010lld", static_cast<long long>(sec));
  else
    std::snprintf(head, sizeof head, "9999999999");
  std::snprintf(head + 10, sizeof head - 10, ".%06llu %08X:%08X ",
                static_cast<unsigned long long>(static_cast<std::uint64_t>(e.usec()) % 1000000u),
                static_cast<unsigned>(static_cast<std::uint64_t>(e.pid()) & 0xFFFFFFFFu),
                static_cast<unsigned>(static_cast<std::uint64_t>(e.tid()) & 0xFFFFFFFFu));
  check(std::memcmp(line, head, 36) == 0, "fetched line head differs");
  const std::uint32_t n = e.text_length();
  const char* text = e.text();
  const void* nul = std::memchr(text, 0, n);
  const std::size_t kept = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : n;
  check(std::memcmp(line + 36, text, kept) == 0, "fetched line text differs");
  check(all_bytes_are(line + 36 + kept, n - kept, ' '), "fetched line text not blank after a NUL");
}

// The fetch's own work without its lock: repair, count, then every line that
// fits, into an output of exactly `cap` bytes.
void fetch_lines(const RingRef& r, Reader reader, std::size_t cap) {
  std::unique_ptr<char[]> out(new char[cap == 0 ? 1 : cap]);
  std::memset(out.get(), 0x5A, cap == 0 ? 1 : cap);
  repair_offsets(r, reader);
  std::size_t used = 0;
  walk_ring(r, reader, [&](const EntryView& e) {
    check_view(r, e);
    const std::uint32_t size = e.line_size();
    const std::uint32_t written = write_fetched_line(e, out.get() + used, cap - used);
    if (written == 0) {
      check(size > cap - used, "a line that fits was not written");
      if (cap > used) check(static_cast<unsigned char>(out[used]) == 0x5A, "a refused line wrote");
      return;
    }
    check(written == size, "write_fetched_line returned another size");
    check_line(e, out.get() + used, written);
    used += written;
  });
}

// What a fetch leaves in its caller's buffer: whole lines back to back, then
// zeros to the end.
void check_fetched_buffer(const char* b, std::size_t size, std::uint32_t lines) {
  std::size_t pos = 0;
  std::uint32_t seen = 0;
  while (pos < size && b[pos] != '\0') {
    const std::size_t len = ::strnlen(b + pos, size - pos);
    check(len < size - pos, "fetched line runs to the end of the buffer unterminated");
    check(len >= 36 && head_ok(b + pos), "fetched line has no head");
    pos += len + 1;
    ++seen;
  }
  check(all_bytes_are(b + pos, size - pos, '\0'), "fetch left bytes after its lines");
  check(seen == lines, "fetch counted other lines than it stored");
}

void real_fetch(FuzzInput& in) {
  hdr::LockSemId::set(region, lockSemId);
  hdr::EventSemId::set(region, eventSemId);
  const std::uint32_t size = in.below(24000);
  std::unique_ptr<char[]> out(new char[size == 0 ? 1 : size]);
  std::uint32_t status = 7;
  if (in.flag()) {
    std::uint32_t lines = 0;
    const int rc = xtr_fetch(out.get(), 1, size, &lines, &status);
    check(rc == 0 && status == 0, "xtr_fetch failed");
    check_fetched_buffer(out.get(), size, lines);
    return;
  }
  constexpr int kIds[] = {0, 98, 99, 97, 100};
  const int id = kIds[in.below(5)];
  touch_id(id);
  int pid = 0;
  switch (in.u8() % 3) {
    case 0: pid = 0; break;
    case 1: pid = static_cast<int>(in.u32()); break;
    default: pid = current_pid(); break;
  }
  const int tid = in.flag() ? 0 : static_cast<int>(in.u32());
  const int clr = in.flag() ? 1 : 0;
  const int rc = xtr_fetch_pid_tid_clr_opt(out.get(), size, pid, tid, id, clr, &status);
  if (id != 0 && !is_component_id(id)) {
    check(rc == 2 && status == 2, "an invalid id was accepted");
    return;
  }
  check(rc == 0 && status == 0, "the filtered fetch failed");
  std::size_t pos = 0;
  std::uint32_t lines = 0;
  while (pos < size && out[pos] != '\0') {
    pos += ::strnlen(out.get() + pos, size - pos) + 1;
    ++lines;
  }
  check_fetched_buffer(out.get(), size, lines);
  if (clr != 0 && is_component_id(id)) {
    const RingRef r = component_ring(hdr_of(), id);
    check(load<std::uint32_t>(r.begin) == 0 && load<std::uint32_t>(r.end) == 0,
          "clearing left the component ring non-empty");
  }
}

void damage(FuzzInput& in, std::uint8_t op, Small& small) {
  const std::uint32_t r = in.below(kRings);
  touch(r);
  const RingRef ref = raw_ring_ref(r, small);
  switch (op) {
    case 0: {  // a header field
      const std::uint8_t field = in.u8() % 8;
      const std::uint32_t v = offset_value(in, XTR_BUFFER_SIZE);
      switch (field) {
        case 0: hdr::Begin::set(region, v); break;
        case 1: hdr::End::set(region, v); break;
        case 2: hdr::ReadMark::set(region, v); break;
        case 3: hdr::NewEntries::set(region, v); break;
        case 4: hdr::NotifyRequested::set(region, static_cast<std::uint16_t>(v)); break;
        case 5: hdr::EventWaiter::set(region, static_cast<std::int32_t>(v)); break;
        case 6: hdr::OverrunCount::set(region, v); break;
        default: hdr::NotifyReserved::set(region, static_cast<std::uint16_t>(v)); break;
      }
      break;
    }
    case 1:  // begin or end of a ring
      store<std::uint32_t>(in.flag() ? ref.begin : ref.end, offset_value(in, ref.cap));
      break;
    case 2: {  // bytes at a position
      const std::uint32_t pos = in.below(ref.cap + 2);
      const std::string bytes = in.string(64);
      const std::size_t n = std::min<std::size_t>(bytes.size(), ref.cap + 2 - pos);
      std::memcpy(ref.data + pos, bytes.data(), n);
      break;
    }
    case 3: {  // one entry length
      const std::uint32_t pos = in.below(ref.cap + 1);
      std::uint16_t v = 0;
      switch (in.u8() % 4) {
        case 0: v = in.u16(); break;
        case 1: v = 0; break;
        case 2: v = static_cast<std::uint16_t>(in.in_range(1, 48 + 600)); break;
        default: {
          const std::uint32_t room = ref.cap - pos;
          const std::uint32_t back = in.below(3);
          v = static_cast<std::uint16_t>(room + 1 > back ? room + 1 - back : 0);
          break;
        }
      }
      store<std::uint16_t>(ref.data + pos, v);
      break;
    }
    case 4: {  // a chain of plausible entries, optionally made the live ones
      std::uint32_t pos = in.below(ref.cap + 1);
      const std::uint32_t first = pos;
      const std::uint32_t count = 1 + in.below(32);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t len = entry::kOverhead + in.below(600);
        if (pos + len > ref.cap) break;
        store<std::uint16_t>(ref.data + pos, static_cast<std::uint16_t>(len));
        pos += len;
      }
      if (in.flag()) {
        store<std::uint32_t>(ref.begin, first);
        store<std::uint32_t>(ref.end, pos);
      }
      break;
    }
    case 5: {  // compOffset
      const std::uint32_t index = in.below(2);
      const std::uint32_t v = in.flag() ? in.u32() : kComponentOffsets[index] + in.below(5) - 2u;
      store<std::uint32_t>(region + hdr::kCompOffset + 4 * index, v);
      break;
    }
    default:  // the small ring's own size
      buf::Size::set(small.bytes.get(), offset_value(in, small.cap));
      break;
  }
}

void run_op(FuzzInput& in, Small& small) {
  const std::uint8_t op = in.u8() % 14;
  if (op <= 6) {
    damage(in, op, small);
    return;
  }
  switch (op) {
    case 7: {  // one append
      const std::uint32_t target = in.below(6);
      const Text t = make_text(in);
      append_to(target, small, t.p.get(), t.n, make_stamp(in));
      break;
    }
    case 8: {  // a run of appends of one text
      const std::uint32_t target = in.below(5);
      const std::uint32_t count = 1 + in.below(1024);
      const Text t = make_text(in);
      const Stamp s = make_stamp(in);
      for (std::uint32_t i = 0; i < count; ++i) append_to(target, small, t.p.get(), t.n, s);
      break;
    }
    case 9: {  // a walk
      const std::uint32_t r = in.below(kRings);
      touch(r);
      const auto reader = static_cast<Reader>(in.below(3));
      walk_checked(ring_ref(r, small), reader);
      break;
    }
    case 10: {  // the fetch's walk and lines
      const std::uint32_t r = in.below(kRings);
      touch(r);
      const Reader reader = in.flag() ? Reader::Fetch : Reader::FetchPidTid;
      fetch_lines(ring_ref(r, small), reader, in.below(20000));
      break;
    }
    case 11: real_fetch(in); break;
    case 12: {  // the component print
      constexpr int kIds[] = {98, 99, 97, 100};
      const int id = kIds[in.below(4)];
      touch_id(id);
      const int rc = xtr_dump_component_buffer(id, static_cast<int>(in.below(3)));
      check(rc == (is_component_id(id) ? 0 : 2), "the component print returned the wrong code");
      break;
    }
    default: {  // repairs of the readers, on their own
      const std::uint32_t r = in.below(kRings);
      touch(r);
      repair_offsets(ring_ref(r, small), static_cast<Reader>(in.below(3)));
      break;
    }
  }
}

// The checks after the operations, for one ring.
void check_ring(std::uint32_t r, const Small& small, std::uint32_t serial) {
  const RingRef ref = ring_ref(r, small);  // repairs compOffset for the components
  walk_checked(ref, Reader::Fetch);        // repairs whatever damage is left

  const off_t before = StdoutSink::written();
  const qtr_fuzz::RingState state = qtr_fuzz::read_ring(ref);
  check(state.offsets_ok, "begin or end past the capacity after a walk");
  check(!state.damaged, "a walk left damage behind");
  for (int reader = 0; reader < 3; ++reader) {
    const std::uint32_t n = walk_checked(ref, static_cast<Reader>(reader));
    check(n == state.entries, "walks of a repaired ring disagree");
  }
  check(StdoutSink::written() == before, "a repaired ring was reported again");

  // The small ring's append trusts its size field as the limit of begin and
  // end; past it the append resets them and the chain is the damaged one.
  if (r == kSmall) {
    const std::uint32_t limit = std::min(buf::Size::get(small.bytes.get()), small.cap);
    if (load<std::uint32_t>(ref.begin) > limit || load<std::uint32_t>(ref.end) > limit) return;
  }

  char text[32];
  const int n = std::snprintf(text, sizeof text, "PROBE %u", serial);
  const Stamp s{0x1234 + static_cast<int>(r), 0x5678, 1'700'000'000 + serial, 123456};
  append_to(r, small, text, static_cast<std::uint16_t>(n), s);
  const auto b = load<std::uint32_t>(ref.begin);
  const auto e = load<std::uint32_t>(ref.end);
  check(e < ref.cap && b != e, "after an append end must lie below the capacity, apart from begin");
  const qtr_fuzz::RingState after = qtr_fuzz::read_ring(ref);
  check(after.offsets_ok && !after.damaged, "an append damaged a sound ring");
  check(after.entries >= 1, "an append broke a sound chain");
  const byte_t* head = ref.data + after.last_pos;
  check(entry::Length::get(head) == static_cast<std::uint32_t>(n) + entry::kOverhead,
        "the newest entry is not the append");
  check(std::memcmp(head + entry::kText, text, static_cast<std::size_t>(n) + 1) == 0,
        "the newest entry's text differs");
  check(entry::Pid::get(head) == s.pid && entry::Tid::get(head) == s.tid &&
            entry::Sec::get(head) == s.sec && entry::Usec::get(head) == s.usec,
        "the newest entry's stamp differs");
  const std::uint32_t walked = walk_checked(ref, Reader::Print);
  check(walked == after.entries, "walk and invariants disagree after an append");
  check(StdoutSink::written() == before, "an append to a sound ring was reported");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qtr_fuzz::enter_private_ipc_namespace();
  StdoutSink::install();
  set_reports_per_second(0);  // every report counts for the checks
  // Armed in the private namespace, for the lock of the fetches; the rings
  // are then the heap region's.
  if (arm_trace() != 0) qtr_fuzz::fail("arming in the private namespace failed");
  lockSemId = hdr::LockSemId::get(pxtr_hdr);
  eventSemId = hdr::EventSemId::get(pxtr_hdr);
  region = qtr_fuzz::allocate_region();
  pxtr_hdr = reinterpret_cast<xtr_hdr*>(region);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();

  std::memset(region, 0, hdr::kCompArea);
  for (std::uint32_t i = 0; i < XTR_NUM_COMPONENT_BUFFER_ENTRIES; ++i) {
    byte_t* ring = region + hdr::kCompArea + kComponentOffsets[i];
    std::memset(ring, 0, dirty[i] ? buf::kData + componentBufferSizes[i] + 2u : buf::kData);
    dirty[i] = false;
  }
  if ((flags & 1u) == 0) qtr_fuzz::lay_out_components(region);
  hdr::LockSemId::set(region, lockSemId);
  hdr::EventSemId::set(region, (flags & 2u) == 0 ? eventSemId : -1);

  Small small;
  small.cap = in.in_range(kMinSmallCap, kMaxSmallCap);
  const std::size_t small_bytes = buf::kData + small.cap + 2u;
  small.bytes.reset(new byte_t[small_bytes]);
  std::memset(small.bytes.get(), 0, small_bytes);
  buf::Size::set(small.bytes.get(), small.cap);

  for (int i = 0; i < kMaxOps && !in.empty(); ++i) run_op(in, small);

  // A component ring nothing named is still all zeros: nothing to check.
  for (std::uint32_t r = 0; r < kRings; ++r)
    if ((r != kComp98 && r != kComp99) || dirty[r - kComp98]) check_ring(r, small, r + 1);
  StdoutSink::clear();
  return 0;
}
