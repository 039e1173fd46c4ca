// The selection criteria: ten lines in the shared header, compiled into
// per-class tables that decide which messages go to the main buffer.
//
// A line is in use when its prefix does not start with a blank.  Its
// effective prefix is the leading run of characters from '0' to 'Z' (lower-case
// letters folded to upper case first), at most 7; length 0 matches every tag.
// Each class flag is '+' (select), '-' (exclude) or a blank (no opinion).  For
// each class, the lines that name it are listed in ascending order, and the
// first of them that matches a text decides alone.
//
// Both the consumer and this library write these bytes without a lock, so
// every byte that selection reads is read once and checked before use.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "arm.hpp"
#include "criteria.hpp"
#include "identity.hpp"
#include "region.hpp"
#include "segment.hpp"

namespace quavtrac {
namespace {

constexpr std::size_t kLines = kCriteriaLines;
constexpr std::size_t kClasses = kClassCount;
constexpr std::size_t kPrefixChars = kTagChars;
constexpr std::size_t kClassListStride = sizeof(xtr_class_list);  // count, then 10 indexes

constexpr byte_t kSelect = '+';
constexpr byte_t kExclude = '-';
constexpr byte_t kNoOpinion = ' ';

constexpr byte_t normalise_flag(byte_t f) noexcept {
  switch (f) {
    case '+':
    case '1':
    case 'y':
    case 'Y': return kSelect;
    case '-':
    case '!':
    case 'n':
    case 'N': return kExclude;
    default: return kNoOpinion;
  }
}

// Every byte that selection reads (traceAll, the class lists, prefixLen, the
// criteria lines) is written by the build and by the consumer while trace
// calls of the same process read it, all without a lock: each access is one
// relaxed atomic access, so a reader sees each byte either before or after a
// change, never a torn or cached value.
inline byte_t get(const byte_t* p) noexcept {
  return std::atomic_ref<byte_t>(*const_cast<byte_t*>(p)).load(std::memory_order_relaxed);
}
inline void put(byte_t* p, byte_t v) noexcept {
  std::atomic_ref<byte_t>(*p).store(v, std::memory_order_relaxed);
}
inline void put_all(byte_t* p, byte_t v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) put(p + i, v);
}

// The low 32 bits of a line's pid or tid.  The lines start 8-byte aligned in
// the page-aligned segment.
static_assert(offsetof(xtr_hdr, criteria) % alignof(std::int64_t) == 0 && crit::kSize % 8 == 0 &&
              offsetof(xtr_criterion, tid) % 8 == 0);
inline std::uint32_t low32_at(const byte_t* line, std::size_t offset) noexcept {
  auto* p = reinterpret_cast<std::int64_t*>(const_cast<byte_t*>(line + offset));
  return static_cast<std::uint32_t>(
      std::atomic_ref<std::int64_t>(*p).load(std::memory_order_relaxed));
}

inline void store_trace_all(byte_t* b, std::size_t cls, byte_t v) noexcept {
  put(b + hdr::kTraceAll + cls, v);
}

}  // namespace

int pre_screen(const char* text) noexcept {
  if (text == nullptr) return 1;
  // A text shorter than the head has no class letter.
  for (std::size_t k = 0; k < kHeadChars; ++k)
    if (text[k] == '\0') return 1;
  const int cls = class_index(static_cast<unsigned char>(text[kClassAt]));
  if (cls < 0) return 1;
  return selects(text, cls) ? 0 : 1;
}

int match_criteria(const xtr_hdr* h, const char* text, int cls) noexcept {
  const auto* b = reinterpret_cast<const byte_t*>(h);
  const byte_t* list = b + hdr::kClassList + static_cast<std::size_t>(cls) * kClassListStride;
  std::size_t count = get(list);
  if (count > kLines) count = kLines;

  // Fetched only when a line asks for them.
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t line_no = get(list + 1 + j);
    if (line_no >= kLines) continue;
    const byte_t* line = b + hdr::kCriteria + line_no * crit::kSize;

    const std::uint32_t want_pid = low32_at(line, crit::Pid::offset);
    if (want_pid != 0) {
      if (pid == 0) pid = static_cast<std::uint32_t>(current_pid());
      if (want_pid != pid) continue;
    }
    const std::uint32_t want_tid = low32_at(line, crit::Tid::offset);
    if (want_tid != 0) {
      if (tid == 0) tid = static_cast<std::uint32_t>(current_tid());
      if (want_tid != tid) continue;
    }

    std::size_t len = get(b + hdr::kPrefixLen + line_no);
    if (len > kPrefixChars) len = kPrefixChars;
    byte_t prefix[kPrefixChars];
    for (std::size_t k = 0; k < len; ++k) prefix[k] = get(line + crit::kPrefix + k);
    if (std::memcmp(text, prefix, len) != 0) continue;

    const byte_t flag = get(line + crit::kClassFlag + static_cast<std::size_t>(cls));
    return flag == kExclude ? 1 : 0;
  }
  return 1;
}

}  // namespace quavtrac

void quavtrac::build_control_information(byte_t* b) noexcept {
  put_all(b + hdr::kClassList, 0, kClasses * kClassListStride);
  put_all(b + hdr::kPrefixLen, 0, kLines);
  for (std::size_t c = 0; c < kClasses; ++c) {
    store_trace_all(b, c, 0);
    put(b + hdr::kNoCriteria + c, 1);
  }

  // Built here and stored once complete, so that a trace call during the
  // build never sees a class marked select-all that the build will clear.
  byte_t count[kClasses] = {};
  byte_t traceAll[kClasses] = {};
  bool inUse = false;

  for (std::size_t i = 0; i < kLines; ++i) {
    byte_t* line = b + hdr::kCriteria + i * crit::kSize;
    byte_t* prefix = line + crit::kPrefix;
    if (get(prefix) == ' ') continue;
    inUse = true;

    std::size_t len = 0;
    for (; len < kPrefixChars; ++len) {
      const byte_t ch = prefix_char(get(prefix + len));
      if (!in_prefix_range(ch)) break;
      put(prefix + len, ch);
    }
    put(b + hdr::kPrefixLen + i, static_cast<byte_t>(len));

    const bool anyWriter =
        low32_at(line, crit::Pid::offset) == 0 && low32_at(line, crit::Tid::offset) == 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      const byte_t flag = normalise_flag(get(line + crit::kClassFlag + c));
      put(line + crit::kClassFlag + c, flag);
      if (flag == kNoOpinion) continue;
      put(b + hdr::kNoCriteria + c, 0);
      byte_t* list = b + hdr::kClassList + c * kClassListStride;
      put(list + 1 + count[c], static_cast<byte_t>(i));
      ++count[c];
      put(list, count[c]);
      if (len == 0 && flag == kSelect && anyWriter) traceAll[c] = 1;
    }
  }

  for (std::size_t c = 0; c < kClasses; ++c) {
    if (count[c] > 1) traceAll[c] = 0;
    store_trace_all(b, c, traceAll[c]);
  }
  hdr::CriteriaPresent::set(b, static_cast<std::uint16_t>(inUse ? 1 : 0));
}

void xtr_build_control_information(void) noexcept {
  xtr_hdr* h = quavtrac::published_region();
  if (h == nullptr) return;  // not attached: nothing to build
  quavtrac::build_control_information(reinterpret_cast<quavtrac::byte_t*>(h));
}
