// Fuzz target for the hex dump: an arbitrary prefix and arbitrary data through
// xtr_dump_bytes_cb, with arbitrary selection bytes and component id.
//
// The dump arms and takes the buffer lock, so the target first moves into a
// private IPC namespace and arms there; it then copies the segment it
// created into a heap allocation of exactly XTR_SHM_SIZE bytes and points
// pxtr_hdr at the copy (the lock and the event keep working through the
// identifiers the copy holds), so AddressSanitizer sees any access past the
// region.  Prefix and data each get their own allocation of exactly their
// size.
//
// After each dump the private ring, and the component ring named and the main
// ring when they received the lines, must walk without a report and hold, as
// their newest entries, exactly the lines worked out here from the prefix and
// the data: the prefix, groups of four bytes in hexadecimal, the ASCII column
// at 74 and the EBCDIC column at 108 after the prefix.  Nothing may appear on
// standard output.
//
// Each run starts from empty rings whose position the input chooses (so that
// a dump may wrap any of them), which keeps every run independent of the
// ones before it.
//
// Input: a flags byte, the four traceAll bytes, the start positions of the
// private, main, 98 and 99 rings (4 bytes each), the component id choice, the
// prefix, then the data (the rest of the input, at most kMaxData bytes).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "arm.hpp"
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

constexpr std::size_t kMaxPrefixInput = 160;  // more than the 100 the dump uses
constexpr std::size_t kMaxData = 2048;
constexpr std::size_t kMaxPrefix = 100;

byte_t* region = nullptr;

// What the ASCII and the EBCDIC column show for each byte.
struct Columns {
  char ascii[256];
  char ebcdic[256];
};

Columns make_columns() {
  Columns t{};
  for (int b = 0; b < 256; ++b) {
    t.ascii[b] = b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.';
    t.ebcdic[b] = '.';
  }
  t.ascii[0x60] = '\'';
  const auto put = [&t](int first, const char* chars) {
    for (int k = 0; chars[k] != '\0'; ++k) t.ebcdic[first + k] = chars[k];
  };
  put(0x4C, "<(+|");
  put(0x50, "&");
  put(0x5A, "!$*);");
  put(0x60, "-/");
  put(0x6A, "|,%_>?");
  put(0x7A, ":#@'=\"");
  put(0x81, "abcdefghi");
  put(0x91, "jklmnopqr");
  put(0xA2, "stuvwxyz");
  put(0xC1, "ABCDEFGHI");
  put(0xD1, "JKLMNOPQR");
  put(0xE2, "STUVWXYZ");
  put(0xF0, "0123456789");
  put(0x8B, "{");
  put(0xC0, "{");
  put(0x9B, "}");
  put(0xD0, "}");
  put(0xAD, "[");
  put(0xBD, "]");
  put(0xE0, "\\");
  return t;
}

const Columns columns = make_columns();

// The dump line of n bytes at `data` after the first p characters of prefix.
std::string dump_line(const char* prefix, std::size_t p, const std::uint8_t* data, std::size_t n) {
  std::string line(p + 108 + n, ' ');
  std::memcpy(line.data(), prefix, p);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t at = p;
  for (std::size_t j = 0; j < n; ++j) {
    if (j % 4 == 0) ++at;
    line[at++] = kHex[data[j] >> 4];
    line[at++] = kHex[data[j] & 15u];
    line[p + 74 + j] = columns.ascii[data[j]];
    line[p + 108 + j] = columns.ebcdic[data[j]];
  }
  return line;
}

// The positions of a ring's entries, oldest first, by the library's walk; the
// ring must be sound and walk without a report.
std::vector<const byte_t*> entries_of(const RingRef& r) {
  const off_t before = StdoutSink::written();
  const qtr_fuzz::RingState s = qtr_fuzz::read_ring(r);
  check(s.offsets_ok && !s.damaged, "a ring the dump wrote is damaged");
  std::vector<const byte_t*> heads;
  walk_ring(r, Reader::Fetch, [&heads](const EntryView& e) { heads.push_back(e.head); });
  check(heads.size() == s.entries, "the walk and the invariants disagree");
  check(StdoutSink::written() == before, "walking a ring the dump wrote was reported");
  return heads;
}

bool text_is(const byte_t* head, const std::string& text) {
  return entry::Length::get(head) == text.size() + entry::kOverhead &&
         std::memcmp(head + entry::kText, text.data(), text.size()) == 0 &&
         head[entry::kText + text.size()] == '\0';
}

// The newest lines.size() entries of `r` are `lines`, in order, stamped by
// this process and thread.
std::vector<const byte_t*> check_newest(const RingRef& r, const std::vector<std::string>& lines,
                                        const char* what) {
  const std::vector<const byte_t*> heads = entries_of(r);
  check(heads.size() >= lines.size(), what);
  const std::size_t first = heads.size() - lines.size();
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const byte_t* h = heads[first + k];
    check(text_is(h, lines[k]), what);
    check(entry::Pid::get(h) == current_pid() && entry::Tid::get(h) == current_tid(),
          "a dump line carries another writer's ids");
  }
  return heads;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qtr_fuzz::enter_private_ipc_namespace();
  StdoutSink::install();
  set_reports_per_second(0);  // every report counts for the checks
  if (arm_trace() != 0) qtr_fuzz::fail("arming in the private namespace failed");
  region = qtr_fuzz::allocate_region();
  std::memcpy(region, pxtr_hdr, XTR_SHM_SIZE);
  pxtr_hdr = reinterpret_cast<xtr_hdr*>(region);
  StdoutSink::clear();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  byte_t all[4];
  for (byte_t& a : all) a = static_cast<byte_t>(in.u8() & 1u);
  for (unsigned c = 0; c < 4; ++c) region[hdr::kTraceAll + c] = all[c];
  const RingRef rings[] = {private_ring(), main_ring(pxtr_hdr), component_ring(pxtr_hdr, 98),
                           component_ring(pxtr_hdr, 99)};
  for (const RingRef& r : rings) {
    const std::uint32_t at = in.u32() % (r.cap + 1);
    store<std::uint32_t>(r.begin, at);
    store<std::uint32_t>(r.end, at);
    if (r.read_mark != nullptr) store<std::uint32_t>(r.read_mark, at);
  }
  constexpr int kIds[] = {0, 98, 99, 97, 100, -1};
  const int id = kIds[in.below(6)];

  const std::string prefix_bytes = in.string(kMaxPrefixInput);
  std::unique_ptr<char[]> prefix(new char[prefix_bytes.size() + 1]);
  std::memcpy(prefix.get(), prefix_bytes.data(), prefix_bytes.size());
  prefix[prefix_bytes.size()] = '\0';
  const bool null_prefix = (flags & 1u) != 0;
  const bool null_data = (flags & 6u) == 6u;

  std::size_t n = kMaxData;
  const std::uint8_t* bytes_in = in.bytes(n);
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[n == 0 ? 1 : n]);
  if (n != 0) std::memcpy(bytes.get(), bytes_in, n);
  int length = static_cast<int>(n);
  if ((flags & 6u) == 2u) length = -length;  // a negative length dumps nothing

  const char* p = null_prefix ? "" : prefix.get();
  const std::size_t plen = ::strnlen(p, kMaxPrefix);
  const char letter = ::strnlen(p, 8) > 7 ? p[7] : '\0';
  const int cls = class_index(static_cast<unsigned char>(letter));
  const bool selected = cls >= 0 && (all[cls] != 0 || cls <= 1);  // T and F by default

  std::vector<std::string> lines;
  if (!null_data)
    for (int at = 0; at < length; at += 32)
      lines.push_back(dump_line(p, plen, bytes.get() + at,
                                static_cast<std::size_t>(std::min(32, length - at))));

  const RingRef main = main_ring(pxtr_hdr);
  const std::uint32_t main_end = load<std::uint32_t>(main.end);
  if (id == 0 && (flags & 8u) != 0)
    xtr_dump_bytes(null_prefix ? nullptr : prefix.get(), null_data ? nullptr : bytes.get(), length);
  else
    xtr_dump_bytes_cb(id, null_prefix ? nullptr : prefix.get(), null_data ? nullptr : bytes.get(),
                      length);

  if (null_data) {
    const std::vector<const byte_t*> heads = entries_of(private_ring());
    check(!heads.empty(), "a dump of a null pointer recorded no report");
    static constexpr char kReport[] = "XTRACE F: [";
    check(std::memcmp(heads.back() + entry::kText, kReport, sizeof kReport - 1) == 0,
          "a dump of a null pointer recorded another text");
  } else {
    const std::vector<const byte_t*> heads =
        check_newest(private_ring(), lines, "the private ring does not end with the dump lines");
    if (cls < 0 && !lines.empty()) {
      // The invalid class letter is reported first, as a trace of its own.
      check(heads.size() > lines.size(), "an invalid class letter was not reported");
      static constexpr char kReport[] = "XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX";
      check(std::memcmp(heads[heads.size() - lines.size() - 1] + entry::kText, kReport,
                        sizeof kReport - 1) == 0,
            "an invalid class letter was reported with another text");
    }
    if (is_component_id(id))
      (void)check_newest(component_ring(pxtr_hdr, id), lines,
                         "the component ring does not end with the dump lines");
    if (selected)
      (void)check_newest(main, lines, "the main ring does not end with the dump lines");
    else
      check(load<std::uint32_t>(main.end) == main_end || cls < 0,
            "a dump that was not selected reached the main ring");
  }
  if (null_data || cls < 0) (void)entries_of(main);  // written by the reports
  check(StdoutSink::written() == 0, "the dump printed something");
  return 0;
}
