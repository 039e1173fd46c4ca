// Fuzz target for the selection criteria: ten arbitrary criteria lines and
// arbitrary compiled tables, then xtr_build_control_information and
// pre_screen of arbitrary texts.
//
// Before the build, pre_screen runs over whatever tables the input left (a
// consumer may write anything there), and must stay inside the region and
// the text.  The build must then leave exactly what a reading of the lines
// gives: normalised prefixes and flags, prefixLen (at most 7), per class the
// ascending list of the lines (< 10) that name it (at most 10), traceAll only
// for a class exactly one line names with "+", no prefix and no process or
// thread, noCriteria and criteriaPresent; a second build changes nothing.
// After the build pre_screen must agree with the same reading of the lines.
//
// The region is heap-allocated at exactly XTR_SHM_SIZE bytes and each text in
// its own allocation of exactly its size, so that AddressSanitizer sees any
// read past either.  Nothing here arms or takes a lock.
//
// Input: a flags byte; ten lines of 32 bytes, each followed by a byte of
// choices (the caller's process or thread id in pid or tid, the line unused);
// the compiled tables (62 bytes) when the flags ask for them; then texts,
// each a choice byte and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "arm.hpp"
#include "criteria.hpp"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"
#include "identity.hpp"
#include "region.hpp"

namespace {

using namespace quavtrac;
using qtr_fuzz::check;
using qtr_fuzz::FuzzInput;

constexpr std::size_t kLines = 10;
constexpr std::size_t kClasses = 4;
constexpr std::size_t kPrefixChars = 7;
constexpr std::size_t kHeader = hdr::kBuffer;  // everything the criteria live in
constexpr int kMaxTexts = 16;

byte_t* region = nullptr;

byte_t* line_at(byte_t* b, std::size_t i) { return b + hdr::kCriteria + i * crit::kSize; }
const byte_t* line_at(const byte_t* b, std::size_t i) {
  return b + hdr::kCriteria + i * crit::kSize;
}

byte_t normalised_flag(byte_t f) {
  if (f == '+' || f == '1' || f == 'y' || f == 'Y') return '+';
  if (f == '-' || f == '!' || f == 'n' || f == 'N') return '-';
  return ' ';
}

// The lines as the build must leave them, worked out from the lines before it.
struct Reading {
  byte_t lines[kLines][crit::kSize];
  std::size_t prefix_len[kLines] = {};
  bool in_use[kLines] = {};
  std::size_t count[kClasses] = {};
  std::size_t index[kClasses][kLines] = {};
  bool trace_all[kClasses] = {};
  bool any_in_use = false;
};

Reading read_lines(const byte_t* before) {
  Reading r;
  for (std::size_t i = 0; i < kLines; ++i) {
    byte_t* l = r.lines[i];
    std::memcpy(l, line_at(before, i), crit::kSize);
    if (l[crit::kPrefix] == ' ') continue;
    r.in_use[i] = true;
    r.any_in_use = true;
    std::size_t len = 0;
    while (len < kPrefixChars) {
      byte_t ch = l[crit::kPrefix + len];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<byte_t>(ch - 'a' + 'A');
      if (ch < '0' || ch > 'Z') break;
      l[crit::kPrefix + len] = ch;
      ++len;
    }
    r.prefix_len[i] = len;
    const bool any_writer = static_cast<std::uint32_t>(crit::Pid::get(l)) == 0 &&
                            static_cast<std::uint32_t>(crit::Tid::get(l)) == 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      const byte_t f = normalised_flag(l[crit::kClassFlag + c]);
      l[crit::kClassFlag + c] = f;
      if (f == ' ') continue;
      r.index[c][r.count[c]++] = i;
      if (len == 0 && f == '+' && any_writer) r.trace_all[c] = true;
    }
  }
  for (std::size_t c = 0; c < kClasses; ++c)
    if (r.count[c] != 1) r.trace_all[c] = false;
  return r;
}

void check_build(const byte_t* before, const Reading& r) {
  const byte_t* b = region;
  // Fields that the build does not own stay as they were.
  check(std::memcmp(b, before, offsetof(xtr_hdr, criteriaPresent)) == 0 &&
            std::memcmp(b + offsetof(xtr_hdr, notifyRequested),
                        before + offsetof(xtr_hdr, notifyRequested),
                        hdr::kTraceAll - offsetof(xtr_hdr, notifyRequested)) == 0 &&
            std::memcmp(b + offsetof(xtr_hdr, reserved141), before + offsetof(xtr_hdr, reserved141),
                        3) == 0,
        "the build wrote outside the criteria and their tables");
  for (std::size_t i = 0; i < kLines; ++i) {
    check(std::memcmp(line_at(b, i), r.lines[i], crit::kSize) == 0,
          "a line is not normalised as its reading says");
    const std::size_t len = b[hdr::kPrefixLen + i];
    check(len <= kPrefixChars, "prefixLen above 7");
    check(len == r.prefix_len[i], "prefixLen differs from the line's prefix");
  }
  for (std::size_t c = 0; c < kClasses; ++c) {
    const byte_t* list = b + hdr::kClassList + c * sizeof(xtr_class_list);
    const std::size_t count = list[0];
    check(count <= kLines, "classList count above 10");
    check(count == r.count[c], "classList count differs from the lines naming the class");
    for (std::size_t j = 0; j < count; ++j) {
      check(list[1 + j] < kLines, "classList index out of range");
      check(j == 0 || list[1 + j] > list[j], "classList indexes not ascending");
      check(list[1 + j] == r.index[c][j], "classList names another line");
    }
    for (std::size_t j = count; j < kLines; ++j)
      check(list[1 + j] == 0, "classList tail not cleared");
    const byte_t all = b[hdr::kTraceAll + c];
    check(all == (r.trace_all[c] ? 1 : 0), "traceAll differs from the lines");
    check(all == 0 || count == 1, "traceAll set for a class more than one line names");
    check(b[hdr::kNoCriteria + c] == (count == 0 ? 1 : 0), "noCriteria differs from the lines");
  }
  check(hdr::CriteriaPresent::get(b) == (r.any_in_use ? 1 : 0), "criteriaPresent differs");
}

// pre_screen by the reading of the lines: 0 selected, 1 not.
int expected_selection(const char* text, const Reading& r) {
  for (std::size_t k = 0; k < 8; ++k)
    if (text[k] == '\0') return 1;
  const int cls = class_index(static_cast<unsigned char>(text[7]));
  if (cls < 0) return 1;
  const auto c = static_cast<std::size_t>(cls);
  if (r.trace_all[c]) return 0;
  const auto pid = static_cast<std::uint32_t>(current_pid());
  const auto tid = static_cast<std::uint32_t>(current_tid());
  for (std::size_t j = 0; j < r.count[c]; ++j) {
    const byte_t* l = r.lines[r.index[c][j]];
    const auto want_pid = static_cast<std::uint32_t>(crit::Pid::get(l));
    const auto want_tid = static_cast<std::uint32_t>(crit::Tid::get(l));
    if (want_pid != 0 && want_pid != pid) continue;
    if (want_tid != 0 && want_tid != tid) continue;
    if (std::memcmp(text, l + crit::kPrefix, r.prefix_len[r.index[c][j]]) != 0) continue;
    return l[crit::kClassFlag + c] == '-' ? 1 : 0;
  }
  return 1;
}

// A text in its own allocation of exactly its size: arbitrary, or a line's
// prefix with an arbitrary rest, and perhaps a valid class letter at 7.
std::unique_ptr<char[]> make_text(FuzzInput& in) {
  const std::uint8_t how = in.u8();
  std::string s;
  if ((how & 1u) != 0) {
    const byte_t* l = line_at(region, in.below(kLines));
    s.assign(reinterpret_cast<const char*>(l + crit::kPrefix), kPrefixChars);
    s.resize(static_cast<std::size_t>(in.below(kPrefixChars + 1)));
  }
  s += in.string(24);
  if ((how & 2u) != 0) {
    if (s.size() < 8) s.resize(8, ' ');
    s[7] = "TFDL"[(how >> 2) & 3u];
  }
  auto t = std::make_unique<char[]>(s.size() + 1);
  std::memcpy(t.get(), s.data(), s.size());
  t[s.size()] = '\0';
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  region = qtr_fuzz::allocate_region();
  pxtr_hdr = reinterpret_cast<xtr_hdr*>(region);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flags = in.u8();
  std::memset(region, 0, kHeader);

  for (std::size_t i = 0; i < kLines; ++i) {
    byte_t* l = line_at(region, i);
    in.take(l, crit::kSize);
    const std::uint8_t choice = in.u8();
    if ((choice & 1u) != 0) crit::Pid::set(l, current_pid());
    if ((choice & 2u) != 0) crit::Tid::set(l, current_tid());
    if ((choice & 4u) != 0) l[crit::kPrefix] = ' ';
  }
  if ((flags & 1u) != 0) {
    in.take(region + hdr::kTraceAll, 8);
    in.take(region + hdr::kPrefixLen, hdr::kBuffer - hdr::kPrefixLen);
  }

  // Tables as the input left them: any reading must stay in bounds.
  const int before_texts = static_cast<int>(in.below(4));
  for (int k = 0; k < before_texts; ++k) {
    const auto t = make_text(in);
    const int rc = pre_screen(t.get());
    check(rc == 0 || rc == 1, "pre_screen returned neither 0 nor 1");
  }

  byte_t before[kHeader];
  std::memcpy(before, region, kHeader);
  const Reading r = read_lines(before);
  xtr_build_control_information();
  check_build(before, r);

  byte_t built[kHeader];
  std::memcpy(built, region, kHeader);
  xtr_build_control_information();
  check(std::memcmp(built, region, kHeader) == 0, "a second build changed the tables");

  for (int k = 0; k < kMaxTexts && !in.empty(); ++k) {
    const auto t = make_text(in);
    check(pre_screen(t.get()) == expected_selection(t.get(), r),
          "pre_screen differs from the reading of the lines");
  }
  check(pre_screen(nullptr) == 1, "a null text was selected");
  return 0;
}
