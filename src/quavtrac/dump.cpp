// The hex dump: a block of bytes recorded as lines of 32 bytes, each showing
// the caller's prefix, the bytes in hexadecimal, as ASCII and as EBCDIC.
//
// A line of n bytes (1 to 32) after a prefix of P characters (at most 100):
//
//   0 .. P-1          the prefix
//   P .. P+71         per byte j: a blank when j % 4 == 0, then two hex digits
//   P+74 .. P+73+n    ASCII_Table of each byte
//   P+108 .. P+107+n  EBCDIC_Table of each byte
//
// so its text is P + 108 + n characters (240 at most), and the ASCII and
// EBCDIC columns start at the same column in every line of one dump.  Lines
// are built without the formatter and without the lock; each line then gets
// its own time stamp and its own hold of the buffer lock, and the writer
// throttle follows every line.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "arm.hpp"
#include "criteria.hpp"
#include "identity.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "trace.hpp"

namespace quavtrac {
namespace {

constexpr char hexchars[] = "0123456789ABCDEF";

struct ByteTable {
  char shown[256];
};

struct Run {
  unsigned char first;  // the first byte of the run
  const char* chars;    // what the bytes from `first` on show, in order
};

constexpr ByteTable table_from_runs(const Run* runs, std::size_t count) {
  ByteTable t{};
  for (char& c : t.shown) c = '.';
  for (std::size_t r = 0; r < count; ++r)
    for (std::size_t k = 0; runs[r].chars[k] != '\0'; ++k)
      t.shown[runs[r].first + k] = runs[r].chars[k];
  return t;
}

constexpr std::size_t count_shown(const ByteTable& t) {
  std::size_t n = 0;
  for (char c : t.shown) n += c != '.' ? 1 : 0;
  return n;
}

// The printable ASCII range as itself, but the grave accent as an apostrophe.
constexpr Run kAsciiRuns[] = {
    {0x20, " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_"},
    {0x60, "'abcdefghijklmnopqrstuvwxyz{|}~"},
};

// The EBCDIC punctuation, letters and digits; the EBCDIC blank 0x40 and every
// other code show as ".".
constexpr Run kEbcdicRuns[] = {
    {0x4C, "<(+|"},       {0x50, "&"},         {0x5A, "!$*);"},     {0x60, "-/"},
    {0x6A, "|,%_>?"},     {0x7A, ":#@'=\""},   {0x81, "abcdefghi"}, {0x91, "jklmnopqr"},
    {0xA2, "stuvwxyz"},   {0xC1, "ABCDEFGHI"}, {0xD1, "JKLMNOPQR"}, {0xE2, "STUVWXYZ"},
    {0xF0, "0123456789"}, {0x8B, "{"},         {0xC0, "{"},         {0x9B, "}"},
    {0xD0, "}"},          {0xAD, "["},         {0xBD, "]"},         {0xE0, "\\"},
};

constexpr ByteTable ASCII_Table = table_from_runs(kAsciiRuns, std::size(kAsciiRuns));
constexpr ByteTable EBCDIC_Table = table_from_runs(kEbcdicRuns, std::size(kEbcdicRuns));
// 0x20..0x7E less the "." of 0x2E itself; and the EBCDIC codes listed above.
static_assert(count_shown(ASCII_Table) == 94);
static_assert(count_shown(EBCDIC_Table) == 93);
static_assert(ASCII_Table.shown[0x60] == '\'' && ASCII_Table.shown[0x7E] == '~' &&
              ASCII_Table.shown[0x7F] == '.' && ASCII_Table.shown[0x1F] == '.');
static_assert(EBCDIC_Table.shown[0x40] == '.' && EBCDIC_Table.shown[0x7F] == '"' &&
              EBCDIC_Table.shown[0xE0] == '\\' && EBCDIC_Table.shown[0xF9] == '9');

constexpr std::size_t kBytesPerLine = 32;
constexpr std::size_t kMaxPrefix = 100;
constexpr std::size_t kAsciiColumn = 74;    // after the prefix
constexpr std::size_t kEbcdicColumn = 108;  // after the prefix
constexpr std::size_t kWorkArea = 250;      // 249 blanks and a NUL
static_assert(kMaxPrefix + kEbcdicColumn + kBytesPerLine < kWorkArea, "a line fits the work area");

// The two digits of every byte, high half first.
struct HexPairs {
  char digits[256][2];
};
constexpr HexPairs make_hex_pairs() {
  HexPairs t{};
  for (std::size_t b = 0; b < 256; ++b) {
    t.digits[b][0] = hexchars[b >> 4];
    t.digits[b][1] = hexchars[b & 0x0F];
  }
  return t;
}
constexpr HexPairs kHexPairs = make_hex_pairs();
static_assert(kHexPairs.digits[0xC1][0] == 'C' && kHexPairs.digits[0xC1][1] == '1');

constexpr std::size_t kGroupColumns = 9;  // a blank and the digits of 4 bytes

#if defined(__SSE2__)
// The digit of each of 16 nibbles: 0-9 to "0"-"9",
// 10-15 to "A"-"F".
inline __m128i hex_digits(__m128i nibbles) noexcept {
  const __m128i letters =
      _mm_and_si128(_mm_cmpgt_epi8(nibbles, _mm_set1_epi8(9)), _mm_set1_epi8('A' - '0' - 10));
  return _mm_add_epi8(_mm_add_epi8(nibbles, _mm_set1_epi8('0')), letters);
}

// The digits of the 16 bytes at `data`, as four groups of eight characters
// 9 columns apart from `hex` on: the first digit of every group follows the
// group's blank.
inline void put_hex_groups(char* hex, const unsigned char* data) noexcept {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
  const __m128i low = _mm_set1_epi8(0x0F);
  const __m128i high = hex_digits(_mm_and_si128(_mm_srli_epi16(v, 4), low));
  const __m128i rest = hex_digits(_mm_and_si128(v, low));
  const __m128i first = _mm_unpacklo_epi8(high, rest);  // bytes 0 to 7, high digit first
  const __m128i second = _mm_unpackhi_epi8(high, rest);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(hex), first);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(hex + kGroupColumns), _mm_srli_si128(first, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(hex + 2 * kGroupColumns), second);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(hex + 3 * kGroupColumns), _mm_srli_si128(second, 8));
}
#endif

// Builds the line of the n bytes at `data` in `area`; returns its length.
// Byte j's digits go to column p + 2j + j/4 + 1: after the j/4 groups before
// it (9 columns each) and the blank that opens its own group, which the
// blanks of the work area already hold.
std::uint16_t build_line(char (&area)[kWorkArea], const char* prefix, std::size_t p,
                         const unsigned char* data, std::size_t n) noexcept {
  std::memset(area, ' ', kWorkArea - 1);
  std::memcpy(area, prefix, p);
  char* const hex = area + p + 1;
  char* const ascii = area + p + kAsciiColumn;
  char* const ebcdic = area + p + kEbcdicColumn;
#if defined(__SSE2__)
  if (n == kBytesPerLine) [[likely]] {
    put_hex_groups(hex, data);
    put_hex_groups(hex + 4 * kGroupColumns, data + 16);
  } else
#endif
  {
    for (std::size_t j = 0; j < n; ++j)
      std::memcpy(hex + 2 * j + j / 4, kHexPairs.digits[data[j]], 2);
  }
  for (std::size_t j = 0; j < n; ++j) {
    const unsigned char b = data[j];
    ascii[j] = ASCII_Table.shown[b];
    ebcdic[j] = EBCDIC_Table.shown[b];
  }
  const std::size_t length = p + kEbcdicColumn + n;
  area[length] = '\0';
  return static_cast<std::uint16_t>(length);
}

// The class letter of a prefix; a prefix shorter than 8 characters has none
// and counts as 0, which is no class.
[[nodiscard]] char class_letter(const char* prefix) noexcept {
  return ::strnlen(prefix, kClassAt + 1) > kClassAt ? prefix[kClassAt] : '\0';
}

// traceAll of the class, else the criteria (both in pre_screen); an invalid
// letter is reported and never selects, and the dump goes on.
[[nodiscard]] bool dump_selected(const char* prefix) noexcept {
  const char letter = class_letter(prefix);
  const int cls = class_index(static_cast<unsigned char>(letter));
  if (cls < 0) [[unlikely]] {
    xtr_trace("XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [%c] in [%s]", letter,
              prefix);
    return false;
  }
  return pre_screen(prefix) == 0;  // traceAll of the class, then the criteria
}

[[gnu::cold, gnu::noinline]] void report_null_data(const char* prefix) noexcept {
  xtr_trace("XTRACE F: [%s] #### BAD POINTER (%p) PASSED TO xtr_dump_bytes ####", prefix,
            static_cast<const void*>(nullptr));
}

// The throttle after a line, out of the dump's loop.
[[gnu::noinline]] void dump_throttle(bool selected) noexcept { writer_throttle(selected); }

// Each line takes the lock on its own; the loop and the lock are one frame
// (see lock.hpp).
[[gnu::always_inline]] inline void dump_lines(int id, const char* prefix, const unsigned char* data,
                                              int length, bool selected) noexcept {
  const std::size_t p = ::strnlen(prefix, kMaxPrefix);
  Stamp stamp;
  stamp.pid = current_pid();
  stamp.tid = current_tid();
  char area[kWorkArea];
  for (int left = length; left > 0; left -= static_cast<int>(kBytesPerLine)) {
    const std::size_t n = std::min(static_cast<std::size_t>(left), kBytesPerLine);
    const std::uint16_t text_length = build_line(area, prefix, p, data, n);
    stamp_time(stamp);
    if (!append_entry(id, area, text_length, stamp, selected)) [[unlikely]]
      return;  // a failed lock ends the dump; lines already appended stay
    dump_throttle(selected);
    data += n;
  }
}

// The whole dump, compiled into each exported entry point.
[[gnu::always_inline]] inline void dump(int id, const char* prefix, const void* data,
                                        int length) noexcept {
  if (!armed_for_trace()) [[unlikely]]
    return;
  int& callerErrno = thread_errno();
  const int savedErrno = callerErrno;
  if (prefix == nullptr) [[unlikely]]
    prefix = "";  // no prefix: lines begin with the first hex group
  const bool selected = dump_selected(prefix);
  if (data == nullptr) [[unlikely]]
    report_null_data(prefix);
  else
    dump_lines(id, prefix, static_cast<const unsigned char*>(data), length, selected);
  callerErrno = savedErrno;
}

}  // namespace
}  // namespace quavtrac

extern "C" {

void xtr_dump_bytes(const char* prefix, const void* data, int length) noexcept {
  quavtrac::dump(0, prefix, data, length);
}

void xtr_dump_bytes_cb(int id, const char* prefix, const void* data, int length) noexcept {
  quavtrac::dump(id, prefix, data, length);
}

}  // extern "C"
