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

#include "internal.hpp"
#include "region.hpp"

namespace quavtrac {
namespace {

constexpr std::size_t kLines = 10;
constexpr std::size_t kClasses = 4;
constexpr std::size_t kPrefixChars = 7;
constexpr std::size_t kClassListStride = sizeof(xtr_class_list);  // count, then 10 indexes

constexpr byte_t kSelect = '+';
constexpr byte_t kExclude = '-';
constexpr byte_t kNoOpinion = ' ';

inline xtr_hdr* region() noexcept {
  return std::atomic_ref<xtr_hdr*>(pxtr_hdr).load(std::memory_order_acquire);
}

constexpr byte_t normalise_flag(byte_t f) noexcept {
  switch (f) {
    case '+': case '1': case 'y': case 'Y': return kSelect;
    case '-': case '!': case 'n': case 'N': return kExclude;
    default: return kNoOpinion;
  }
}

constexpr bool in_prefix_range(byte_t c) noexcept { return c >= '0' && c <= 'Z'; }

// traceAll is read by every trace call without the lock.
inline void store_trace_all(byte_t* b, std::size_t cls, byte_t v) noexcept {
  std::atomic_ref<byte_t>(b[hdr::kTraceAll + cls]).store(v, std::memory_order_relaxed);
}

inline std::uint32_t low32(std::int64_t v) noexcept { return static_cast<std::uint32_t>(v); }

}  // namespace

int pre_screen(const char* text) noexcept {
  if (text == nullptr) return 1;
  // A text shorter than the head has no class letter.
  for (std::size_t k = 0; k < 8; ++k)
    if (text[k] == '\0') return 1;
  const int cls = class_index(static_cast<unsigned char>(text[7]));
  if (cls < 0) return 1;
  const xtr_hdr* h = region();
  if (h == nullptr) return 1;
  if (hdr::trace_all(h, static_cast<unsigned>(cls)) != 0) return 0;

  const auto* b = reinterpret_cast<const byte_t*>(h);
  const byte_t* list = b + hdr::kClassList + static_cast<std::size_t>(cls) * kClassListStride;
  std::size_t count = list[0];
  if (count > kLines) count = kLines;

  // Fetched only when a line asks for them.
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t line_no = list[1 + j];
    if (line_no >= kLines) continue;
    const byte_t* line = b + hdr::kCriteria + line_no * crit::kSize;

    const std::uint32_t want_pid = low32(crit::Pid::get(line));
    if (want_pid != 0) {
      if (pid == 0) pid = static_cast<std::uint32_t>(current_pid());
      if (want_pid != pid) continue;
    }
    const std::uint32_t want_tid = low32(crit::Tid::get(line));
    if (want_tid != 0) {
      if (tid == 0) tid = static_cast<std::uint32_t>(current_tid());
      if (want_tid != tid) continue;
    }

    std::size_t len = b[hdr::kPrefixLen + line_no];
    if (len > kPrefixChars) len = kPrefixChars;
    byte_t prefix[kPrefixChars];
    std::memcpy(prefix, line + crit::kPrefix, kPrefixChars);
    if (std::memcmp(text, prefix, len) != 0) continue;

    const byte_t flag = line[crit::kClassFlag + static_cast<std::size_t>(cls)];
    return flag == kExclude ? 1 : 0;
  }
  return 1;
}

}  // namespace quavtrac

void xtr_build_control_information(void) noexcept {
  using namespace quavtrac;
  xtr_hdr* h = region();
  if (h == nullptr) return;  // not attached: nothing to build
  auto* b = reinterpret_cast<byte_t*>(h);

  std::memset(b + hdr::kClassList, 0, kClasses * kClassListStride);
  std::memset(b + hdr::kPrefixLen, 0, kLines);
  for (std::size_t c = 0; c < kClasses; ++c) {
    store_trace_all(b, c, 0);
    b[hdr::kNoCriteria + c] = 1;
  }

  // Built here and stored once complete, so that a trace call during the
  // build never sees a class marked select-all that the build will clear.
  byte_t count[kClasses] = {};
  byte_t traceAll[kClasses] = {};
  bool inUse = false;

  for (std::size_t i = 0; i < kLines; ++i) {
    byte_t* line = b + hdr::kCriteria + i * crit::kSize;
    byte_t* prefix = line + crit::kPrefix;
    if (prefix[0] == ' ') continue;
    inUse = true;

    std::size_t len = 0;
    for (; len < kPrefixChars; ++len) {
      byte_t ch = prefix[len];
      if (ch >= 'a' && ch <= 'z') ch = static_cast<byte_t>(ch - 'a' + 'A');
      if (!in_prefix_range(ch)) break;
      prefix[len] = ch;
    }
    b[hdr::kPrefixLen + i] = static_cast<byte_t>(len);

    const bool anyWriter = low32(crit::Pid::get(line)) == 0 && low32(crit::Tid::get(line)) == 0;
    for (std::size_t c = 0; c < kClasses; ++c) {
      const byte_t flag = normalise_flag(line[crit::kClassFlag + c]);
      line[crit::kClassFlag + c] = flag;
      if (flag == kNoOpinion) continue;
      b[hdr::kNoCriteria + c] = 0;
      byte_t* list = b + hdr::kClassList + c * kClassListStride;
      list[1 + count[c]] = static_cast<byte_t>(i);
      ++count[c];
      list[0] = count[c];
      if (len == 0 && flag == kSelect && anyWriter) traceAll[c] = 1;
    }
  }

  for (std::size_t c = 0; c < kClasses; ++c) {
    if (count[c] > 1) traceAll[c] = 0;
    store_trace_all(b, c, traceAll[c]);
  }
  hdr::CriteriaPresent::set(b, static_cast<std::uint16_t>(inUse ? 1 : 0));
}
