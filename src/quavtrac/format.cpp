// The library's printf-like formatter, myvsprintf and mysprintf.
//
// One forward pass over the format: a run of literal bytes, then at each "%"
// a conversion read as C reads it (flags, width or "*",
// precision or ".*", the length modifiers hh h l ll L q j z Z t, and the
// library's own "w"), and a switch on the conversion character.  Every
// conversion takes exactly the argument that C's printf takes for it, so a
// format that the compiler's printf check accepts never makes a later
// conversion read the wrong argument.  The output follows rules of its own:
// hexadecimal is upper case and zero-filled, decimal ignores the width,
// floating-point conversions consume their argument and print nothing, "%n"
// stores nothing, a line feed becomes carriage return and line feed, and a
// conversion character it does not know is printed as itself.
//
// Two separate limits apply.  The string budget (512 bytes counted from the
// start of `out`) bounds what "%s" adds and nothing else.  The caller's
// capacity bounds everything: all output goes through a Sink that never
// writes past the byte kept for the terminating NUL.
//
// Two paths give the same bytes.  The everyday one handles literal runs and
// the conversions with nothing between "%" and their character ("%d", "%i",
// "%u", "%x", "%X", "%s", "%p", "%c") in place; every other conversion
// goes to convert(), which reads it in full.  myvsprintf_general sends every
// conversion to convert(), for the tests to compare the two.
//
// No allocation, no locale, no floating-point formatting: this runs inside
// every trace call.
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "digits.hpp"
#include "format.hpp"
#include "scan.hpp"

namespace quavtrac {
namespace {

#if defined(__SSE2__)
// The first NUL, "%" or line feed at or after f, sixteen bytes at a time,
// from the aligned blocks that hold them (see scan.hpp).

// One bit per byte of the aligned block that ends a run.
[[gnu::always_inline]] inline unsigned run_ends_in(const char* block) noexcept {
  const __m128i v = load_block(block);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('%')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
      _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

[[nodiscard]] inline const char* run_end(const char* f) noexcept {
  const auto at = reinterpret_cast<std::uintptr_t>(f);
  const char* block = f - (at & (kBlock - 1));
  unsigned mask = run_ends_in(block) & (~0u << (at & (kBlock - 1)));
  while (mask == 0) mask = run_ends_in(block += kBlock);
  return block + std::countr_zero(mask);
}
#else
// The bytes that end a run of literal format characters: the NUL, "%" and
// the line feed.
struct RunEnds {
  bool at[256];
};
constexpr RunEnds make_run_ends() {
  RunEnds t{};
  t.at[0] = t.at[static_cast<unsigned char>('%')] = t.at[static_cast<unsigned char>('\n')] = true;
  return t;
}
inline constexpr RunEnds kRunEnds = make_run_ends();
inline constexpr const bool (&kEndsRun)[256] = kRunEnds.at;

[[nodiscard]] inline const char* run_end(const char* f) noexcept {
  while (!kEndsRun[static_cast<unsigned char>(*f)]) ++f;
  return f;
}
#endif

// What one string conversion may carry the output to, counted from `out`.
inline constexpr std::size_t kStringBudget = 512;

// Printed for a null string pointer, read as a narrow string even for "%ws".
inline constexpr char kNullString[] = "[NULL]";

// kNullString as a pointer the optimiser cannot see through: copied inline
// like any other string, its six bytes would otherwise make it warn about
// the branches for longer strings that this one never takes.
[[nodiscard]] inline const char* null_string() noexcept {
  const char* p = kNullString;
  asm("" : "+r"(p));
  return p;
}

// Copies n bytes with a few fixed-size moves when n is small; the calls of
// the formatter copy runs of a few bytes, where a call to memcpy costs more
// than the copy.  Every move stays inside [s, s + n) and [d, d + n).
[[gnu::always_inline]] inline void copy_bytes(char* d, const char* s, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16) {
      std::memcpy(d, s, n);
      return;
    }
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
  } else if (n != 0) {
    const char first = s[0];
    const char middle = s[n / 2];
    const char last = s[n - 1];
    d[0] = first;
    d[n / 2] = middle;
    d[n - 1] = last;
  }
}

// The output area: bytes go to [p, end), and `end` is the byte kept for the
// NUL.  put() drops what does not fit, so no caller needs to check room.
struct Sink {
  char* p;
  char* end;
  bool nul = false;  // a NUL went out ("%c" of 0): the string ends before p

  [[nodiscard]] std::size_t room() const noexcept { return static_cast<std::size_t>(end - p); }
  void put(char c) noexcept {
    if (p < end) *p++ = c;
  }
  void put(const char* s, std::size_t n) noexcept {
    const std::size_t r = room();
    if (n > r) n = r;
    copy_bytes(p, s, n);
    p += n;
  }
  void fill(char c, std::size_t n) noexcept {
    const std::size_t r = room();
    if (n > r) n = r;
    std::memset(p, c, n);
    p += n;
  }
  // Terminates the output; p never passes end, so the NUL is always in bounds.
  void finish() noexcept { *p = '\0'; }
};

// ---- digit writers ------------------------------------------------------------
// Each appends at the sink's position and advances it; none writes a NUL.

// The number of decimal digits of v; 1 for zero.  For 32 bits, one addition
// per bit length: v plus its entry carries into the upper half exactly when
// v reaches the power of ten inside that bit length.
struct DigitCounts {
  std::uint64_t at[32];
};
constexpr DigitCounts make_digit_counts() {
  DigitCounts t{};
  for (int bits = 0; bits < 32; ++bits) {
    const std::uint64_t top = (std::uint64_t{2} << bits) - 1;  // the largest of this length
    std::uint64_t power = 1;
    std::uint64_t digits = 1;
    while (power * 10 <= top) {
      power *= 10;
      ++digits;
    }
    // Below 8 no length holds a power of ten above 1: always one digit.
    t.at[bits] = power == 1 ? std::uint64_t{1} << 32 : (digits << 32) - power;
  }
  return t;
}
inline constexpr DigitCounts kDigitCounts = make_digit_counts();

[[nodiscard]] int decimal_count(std::uint32_t v) noexcept {
  const auto length = static_cast<unsigned>(std::bit_width(v | 1u)) - 1u;
  return static_cast<int>((v + kDigitCounts.at[length]) >> 32);
}

[[nodiscard]] int decimal_count(std::uint64_t v) noexcept {
  int n = 1;
  for (;;) {
    if (v < 10) return n;
    if (v < 100) return n + 1;
    if (v < 1000) return n + 2;
    if (v < 10000) return n + 3;
    v /= 10000u;
    n += 4;
  }
}

// The digits of v, backwards from q (exclusive): exactly decimal_count(v) bytes.
template <class U>
void decimal_backwards(char* q, U v) noexcept {
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100u);
    v /= 100u;
    q -= 2;
    std::memcpy(q, kDigitPairs.at + 2 * pair, 2);
  }
  if (v >= 10) {
    std::memcpy(q - 2, kDigitPairs.at + 2 * static_cast<unsigned>(v), 2);
  } else {
    q[-1] = static_cast<char>('0' + static_cast<unsigned>(v));
  }
}

// The digits of a 32-bit v, forwards from p: exactly `Digits` bytes, the
// count decimal_count(v) gives.  Each pair of digits comes from one
// multiplication, without a division: the first pair is v / 10^(Digits - 2),
// taken as the upper half of v times a fixed-point reciprocal of that power
// of ten, whose lower 32 bits keep the rest of v as a fraction; each further
// pair is the upper half of that fraction times 100, and an odd last digit
// that of the fraction times 10.  The reciprocal is rounded up and, for the
// longer numbers, carried with extra bits (`shift`) and shifted back, so
// that its error never reaches a digit (the extra bits grow with the length
// as far as the 64-bit product allows); that holds for every 32-bit value,
// all of which were checked.
constexpr std::uint64_t power_of_ten(int n) noexcept {
  std::uint64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

template <int N>
[[gnu::always_inline]] inline std::uint64_t leading_fraction(std::uint32_t v) noexcept {
  constexpr int shift = N / 5 * N * 53 / 16;
  constexpr std::uint64_t scale = (std::uint64_t{1} << (32 + shift)) / power_of_ten(N) + 1;
  return (scale * v) >> shift;
}

[[gnu::always_inline]] inline void put_pair(char* p, std::uint64_t t) noexcept {
  std::memcpy(p, kDigitPairs.at + 2 * (t >> 32), 2);
}

template <int Digits>
[[gnu::always_inline]] inline void decimal_forwards(char* p, std::uint32_t v) noexcept {
  if constexpr (Digits == 1) {
    *p = static_cast<char>('0' + v);
  } else if constexpr (Digits == 2) {
    std::memcpy(p, kDigitPairs.at + 2 * v, 2);
  } else {
    std::uint64_t t = leading_fraction<Digits - 2>(v);
    put_pair(p, t);
    for (int at = 2; at + 2 <= Digits; at += 2) {
      t = std::uint64_t{100} * static_cast<std::uint32_t>(t);
      put_pair(p + at, t);
    }
    if constexpr (Digits % 2 == 1)
      p[Digits - 1] =
          static_cast<char>('0' + ((std::uint64_t{10} * static_cast<std::uint32_t>(t)) >> 32));
  }
}

[[gnu::always_inline]] inline void decimal_forwards(char* p, std::uint32_t v, int digits) noexcept {
  switch (digits) {
    case 1: decimal_forwards<1>(p, v); break;
    case 2: decimal_forwards<2>(p, v); break;
    case 3: decimal_forwards<3>(p, v); break;
    case 4: decimal_forwards<4>(p, v); break;
    case 5: decimal_forwards<5>(p, v); break;
    case 6: decimal_forwards<6>(p, v); break;
    case 7: decimal_forwards<7>(p, v); break;
    case 8: decimal_forwards<8>(p, v); break;
    case 9: decimal_forwards<9>(p, v); break;
    default: decimal_forwards<10>(p, v); break;
  }
}

// The `digits` digits of v (its decimal_count), from p on.
[[gnu::always_inline]] inline void put_digits(char* p, std::uint32_t v, int digits) noexcept {
  decimal_forwards(p, v, digits);
}
[[gnu::always_inline]] inline void put_digits(char* p, std::uint64_t v, int digits) noexcept {
  decimal_backwards(p + digits, v);
}

// A "-" when `negative`, then the digits of the magnitude v.  Room for the
// whole number is checked once; when it does not fit, the number is built
// aside and put() keeps the part that fits, as it would byte by byte.
template <class U>
[[gnu::always_inline]] inline void put_decimal(Sink& s, bool negative, U v) noexcept {
  const int digits = decimal_count(v);
  const auto size = static_cast<std::size_t>(digits) + (negative ? 1u : 0u);
  if (size <= s.room()) [[likely]] {
    *s.p = '-';  // overwritten by the first digit when not negative
    put_digits(s.p + (negative ? 1 : 0), v, digits);
    s.p += size;
    return;
  }
  char buf[21];  // "-" and the 20 digits of 18446744073709551615
  buf[0] = '-';
  put_digits(buf + 1, v, digits);
  s.put(negative ? buf : buf + 1, size);
}

// Decimal, most significant digit first, no leading zeros; "0" for zero.
// Values that fit 32 bits take the cheaper 32-bit arithmetic.
void putld(Sink& s, std::uint64_t v) noexcept {
  if (v <= 0xFFFFFFFFu)
    put_decimal(s, false, static_cast<std::uint32_t>(v));
  else
    put_decimal(s, false, v);
}

// "-" for a negative value, then its magnitude; the magnitude of the most
// negative value is 2^63, which the unsigned negation yields.
void putldec(Sink& s, std::int64_t v) noexcept {
  const bool negative = v < 0;
  const std::uint64_t magnitude =
      negative ? 0u - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (magnitude <= 0xFFFFFFFFu)
    put_decimal(s, negative, static_cast<std::uint32_t>(magnitude));
  else
    put_decimal(s, negative, magnitude);
}

// The long long forms: the same output as their long counterparts.
void putlld(Sink& s, std::uint64_t v) noexcept { putld(s, v); }
void putlldec(Sink& s, std::int64_t v) noexcept { putldec(s, v); }

// One hexadecimal digit for the low 4 bits of `v`.
void putlh(Sink& s, std::uint64_t v) noexcept { s.put(kDigits[v & 0xF]); }

// max(significant digits, min(width, most)) hexadecimal digits of `v`, zeros
// on the left; a width of 0 or below adds nothing.  The count is known before
// the first digit, so the digits go out forwards, most significant first.
void put_hex_digits(Sink& s, std::uint64_t v, std::int32_t width, int most) noexcept {
  const int significant = v == 0 ? 1 : static_cast<int>((std::bit_width(v) + 3) / 4);
  int count = width < most ? static_cast<int>(width) : most;
  if (count < significant) count = significant;
  if (static_cast<std::size_t>(count) <= s.room()) [[likely]] {
    for (int k = count - 1; k >= 0; --k) *s.p++ = kDigits[(v >> (4 * k)) & 0xF];
    return;
  }
  for (int k = count - 1; k >= 0; --k) putlh(s, v >> (4 * k));
}

// 1 to 8 upper-case digits of a 32-bit value.
void putlhex(Sink& s, std::uint32_t v, std::int32_t width) noexcept {
  put_hex_digits(s, v, width, 8);
}

// 1 to 16 upper-case digits of a 64-bit value.
void putllhex(Sink& s, std::uint64_t v, std::int32_t width) noexcept {
  put_hex_digits(s, v, width, 16);
}

// The argument size that a length modifier names.  Default, Char and Short
// all take an int (the C promotion); LongLong is also what "q" and "L" name,
// and for a floating conversion it means long double.
enum class Size : unsigned char { Default, Char, Short, Long, LongLong, IntMax, SizeT, PtrDiff };

// What a conversion says besides its conversion character.
struct Spec {
  std::uint32_t width = 0;
  std::uint32_t precision = 0;  // 0: none
  Size size = Size::Default;
  bool wide = false;  // "%ws", "%ls", "%S": 32-bit characters
  bool left = false;  // "-": a string is padded on its right
  char sign = 0;      // "+" or " ": shown before a signed decimal that is not negative
};

// ---- strings ------------------------------------------------------------------

// The number of characters before the first zero one, looking at no more
// than `limit` of them.
template <class Ch>
[[nodiscard]] std::size_t length_upto(const Ch* str, std::size_t limit) noexcept {
  std::size_t n = 0;
  while (n < limit && str[n] != 0) ++n;
  return n;
}

// A wide character as the low 8 bits of its code.
[[nodiscard]] char narrow(wchar_t c) noexcept {
  return static_cast<char>(static_cast<std::uint32_t>(c) & 0xFFu);
}

// What the string budget leaves: 512 less the bytes this call has put into
// `out`, or 0.
[[nodiscard]] inline std::size_t string_room(const Sink& s, const char* out) noexcept {
  const std::size_t written = static_cast<std::size_t>(s.p - out);
  return written < kStringBudget ? kStringBudget - written : 0;
}

// The literal run at f, found, then copied; returns where it ends: at the
// format's NUL, a "%" or a line feed.
[[gnu::always_inline]] inline const char* find_and_copy_run(Sink& s, const char* f) noexcept {
  const char* run = f;
  f = run_end(f);
  s.put(run, static_cast<std::size_t>(f - run));
  return f;
}

// "%s": at most `precision` characters (0: no limit), padded with blanks to
// `width` (on the left, or on the right with "-"), and neither the blanks nor
// the characters carry the output past the string budget.  The budget uses
// the bytes this call has put into `out`; only when the capacity has already
// cut the output could that differ from the bytes it meant to write, and then
// nothing more fits either way.
template <class Ch>
void put_string(Sink& s, const char* out, const Ch* str, const Spec& spec) noexcept {
  const std::size_t budget = string_room(s, out);
  std::size_t limit = budget;
  if (spec.precision != 0 && spec.precision < limit) limit = spec.precision;
  const std::size_t w = spec.width < budget ? spec.width : budget;
  std::size_t n;
  if constexpr (std::is_same_v<Ch, char>) {
    n = ::strnlen(str, limit);
    if (n < w && !spec.left) s.fill(' ', w - n);
    s.put(str, n);
  } else {
    n = length_upto(str, limit);
    if (n < w && !spec.left) s.fill(' ', w - n);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = narrow(str[i]);
      s.nul |= c == '\0';
      s.put(c);
    }
  }
  if (n < w && spec.left) s.fill(' ', w - n);
}

// Octal, most significant digit first, no leading zeros; "0" for zero.
void put_octal(Sink& s, std::uint64_t v) noexcept {
  char buf[22];  // the 22 digits of 2^64 - 1
  char* q = buf + sizeof buf;
  do {
    *--q = static_cast<char>('0' + (v & 7u));
    v >>= 3;
  } while (v != 0);
  s.put(q, static_cast<std::size_t>(buf + sizeof buf - q));
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// C's flag characters, and two that the C library also knows: "'" (digit
// grouping) and "I" (locale digits).  Only "-", "+" and " " change the output.
struct SpecBytes {
  bool flag[256];
};
constexpr SpecBytes make_spec_bytes() {
  SpecBytes t{};
  for (const char c : {'-', '+', ' ', '#', '0', '\'', 'I'})
    t.flag[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr SpecBytes kSpecBytes = make_spec_bytes();

[[nodiscard]] std::uint32_t read_number(const char*& f) noexcept {
  std::uint32_t n = 0;
  while (is_digit(*f)) n = n * 10u + static_cast<std::uint32_t>(*f++ - '0');
  return n;
}

// Reads flags, width, precision and length modifiers, in C's order, then the
// library's own "w", and leaves `f` at the conversion character.  A "*" takes
// its int from the arguments here, as C takes it: a negative width is "-"
// and its magnitude, a negative precision is none.
[[gnu::noinline]] void read_spec(const char*& f, Spec& spec, va_list* args) noexcept {
  for (; kSpecBytes.flag[static_cast<unsigned char>(*f)]; ++f) {
    if (*f == '-') spec.left = true;
    if (*f == '+' || (*f == ' ' && spec.sign == 0)) spec.sign = *f;
  }
  if (*f == '*') {
    ++f;
    const int w = va_arg(*args, int);
    if (w < 0) spec.left = true;
    spec.width = w < 0 ? 0u - static_cast<std::uint32_t>(w) : static_cast<std::uint32_t>(w);
  } else {
    spec.width = read_number(f);
  }
  if (*f == '.') {
    ++f;
    if (*f == '*') {
      ++f;
      const int p = va_arg(*args, int);
      spec.precision = p < 0 ? 0u : static_cast<std::uint32_t>(p);
    } else {
      spec.precision = read_number(f);
    }
  }
  switch (*f) {
    case 'h':
      ++f;
      spec.size = *f == 'h' ? (++f, Size::Char) : Size::Short;
      break;
    case 'l':  // "ll" and "lL" are long long
      ++f;
      spec.size = *f == 'l' || *f == 'L' ? (++f, Size::LongLong) : Size::Long;
      break;
    case 'L':
    case 'q':
      ++f;
      spec.size = Size::LongLong;
      break;
    case 'j':
      ++f;
      spec.size = Size::IntMax;
      break;
    case 'z':
    case 'Z':
      ++f;
      spec.size = Size::SizeT;
      break;
    case 't':
      ++f;
      spec.size = Size::PtrDiff;
      break;
    default: break;
  }
  if (*f != 'w') return;
  // "w" then digits is the bit width of the exact ("w32") or fast ("wf32")
  // integer types; "w" alone makes "%ws" a wide string.
  const bool fast = f[1] == 'f' && is_digit(f[2]);
  if (!fast && !is_digit(f[1])) {
    spec.wide = true;
    ++f;
    return;
  }
  const char* g = f + (fast ? 2 : 1);
  const std::uint32_t bits = read_number(g);
  std::size_t bytes = 0;
  if (bits == 8)
    bytes = fast ? sizeof(std::int_fast8_t) : 1;
  else if (bits == 16)
    bytes = fast ? sizeof(std::int_fast16_t) : 2;
  else if (bits == 32)
    bytes = fast ? sizeof(std::int_fast32_t) : 4;
  else if (bits == 64)
    bytes = fast ? sizeof(std::int_fast64_t) : 8;
  const Size size = bytes == 1                       ? Size::Char
                    : bytes == 2                     ? Size::Short
                    : bytes == sizeof(int)           ? Size::Default
                    : bytes == sizeof(std::intmax_t) ? Size::IntMax
                                                     : Size::Default;
  if (bytes == 0) return;  // no such type: the "w" is the conversion character
  spec.size = size;
  f = g;
}

// Each conversion takes exactly the argument that C takes for it: an int for
// no modifier, "hh" and "h" (then narrowed as C narrows it), and the named
// type for the others.
[[nodiscard]] std::int64_t take_signed(va_list* args, Size size) noexcept {
  switch (size) {
    case Size::Char: return static_cast<signed char>(va_arg(*args, int));
    case Size::Short: return static_cast<short>(va_arg(*args, int));
    case Size::Long: return va_arg(*args, long);
    case Size::LongLong: return va_arg(*args, long long);
    case Size::IntMax: return va_arg(*args, std::intmax_t);
    case Size::SizeT:
      return static_cast<std::make_signed_t<std::size_t>>(va_arg(*args, std::size_t));
    case Size::PtrDiff: return va_arg(*args, std::ptrdiff_t);
    case Size::Default: break;
  }
  return va_arg(*args, int);
}

[[nodiscard]] std::uint64_t take_unsigned(va_list* args, Size size) noexcept {
  switch (size) {
    case Size::Char: return static_cast<unsigned char>(va_arg(*args, unsigned int));
    case Size::Short: return static_cast<unsigned short>(va_arg(*args, unsigned int));
    case Size::Long: return va_arg(*args, unsigned long);
    case Size::LongLong: return va_arg(*args, unsigned long long);
    case Size::IntMax: return va_arg(*args, std::uintmax_t);
    case Size::SizeT: return va_arg(*args, std::size_t);
    case Size::PtrDiff:
      return static_cast<std::make_unsigned_t<std::ptrdiff_t>>(va_arg(*args, std::ptrdiff_t));
    case Size::Default: break;
  }
  return va_arg(*args, unsigned int);
}

// One whole conversion, `f` at the byte after its "%": read as
// C reads it, then converted.  Returns the position after the conversion
// character, or the format's NUL when the conversion ends there (the
// unfinished conversion writes and takes nothing).
struct Converted {
  const char* f;  // where the format goes on
  Sink s;
};

[[gnu::noinline]] Converted convert(Sink s, const char* out, const char* f,
                                    va_list* args) noexcept {
  Spec spec;
  read_spec(f, spec, args);
  if (*f == '\0') return {f, s};
  const char conv = *f++;

  switch (conv) {
    case 'd':
    case 'i': {
      const std::int64_t v = take_signed(args, spec.size);
      if (spec.sign != 0 && v >= 0) [[unlikely]]
        s.put(spec.sign);
      if (spec.size == Size::LongLong)
        putlldec(s, v);
      else
        putldec(s, v);
      break;
    }
    case 'u':
      if (spec.size == Size::LongLong)
        putlld(s, take_unsigned(args, spec.size));
      else
        putld(s, take_unsigned(args, spec.size));
      break;
    case 'o': put_octal(s, take_unsigned(args, spec.size)); break;
    case 'x':
    case 'X': {
      // Hexadecimal widths arrive as signed: a width past 2^31 - 1 adds
      // nothing.  "%lx" shows the low 32 bits only; the 64-bit types all 64.
      const auto width = static_cast<std::int32_t>(spec.width);
      const std::uint64_t v = take_unsigned(args, spec.size);
      if (spec.size == Size::Default || spec.size == Size::Char || spec.size == Size::Short ||
          spec.size == Size::Long)
        putlhex(s, static_cast<std::uint32_t>(v), width);
      else
        putllhex(s, v, width);
      break;
    }
    case 'c':
    case 'C': {
      // A 0 here is a NUL in the output: the result stops there.
      const auto c = static_cast<char>(static_cast<unsigned>(va_arg(*args, int)) & 0xFFu);
      s.nul |= c == '\0';
      s.put(c);
      break;
    }
    case 's':
    case 'S':
      if (spec.wide || spec.size == Size::Long || conv == 'S') {
        const wchar_t* ws = va_arg(*args, const wchar_t*);
        if (ws != nullptr)
          put_string(s, out, ws, spec);
        else
          put_string(s, out, null_string(), spec);
      } else {
        const char* str = va_arg(*args, const char*);
        put_string(s, out, str != nullptr ? str : null_string(), spec);
      }
      break;
    case 'p':
      s.put("0x", 2);
      putlhex(s, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(va_arg(*args, void*))),
              8);
      break;
    case 'n':
      // The count's address is taken and nothing is stored through it: a
      // trace call never writes into its caller's memory.
      static_cast<void>(va_arg(*args, void*));
      break;
    case 'A':
    case 'E':
    case 'F':
    case 'G':
    case 'a':
    case 'e':
    case 'f':
    case 'g':
      // Consumed so that the next conversion finds its own argument; never printed.
      if (spec.size == Size::LongLong)
        static_cast<void>(va_arg(*args, long double));
      else
        static_cast<void>(va_arg(*args, double));
      break;
    default: s.put(conv); break;
  }
  return {f, s};
}

// ---- the everyday path -----------------------------------------------------------
// Literal runs and the conversions without flag, width, precision or
// modifier ("%d", "%i", "%u", "%x", "%X", "%s", "%p", "%c") are most of what
// the trace calls format.  They take the path below; every other
// conversion goes to convert(), whose output for these is the same.

// The most bytes the everyday path copies at once after a single check of
// the output's room is kBlock (scan.hpp), the block of the aligned scans.

// n bytes from `from`, known to be text, copied exactly.
[[gnu::always_inline]] inline void copy_found(Sink& s, const char* from, std::size_t n,
                                              const char* block_limit) noexcept {
  if (n <= kBlock && s.p < block_limit) [[likely]] {
    copy_bytes(s.p, from, n);
    s.p += n;
  } else {
    s.put(from, n);
  }
}

// Copies the literal run at f and returns where it ends: at the format's NUL,
// a "%" or a line feed.
[[gnu::always_inline]] inline const char* copy_run(Sink& s, const char* f,
                                                   const char* block_limit) noexcept {
  const char* end = run_end(f);
  copy_found(s, f, static_cast<std::size_t>(end - f), block_limit);
  return end;
}

// "%s" with neither width nor precision: as much of the string as the budget
// leaves.
[[gnu::always_inline]] inline void put_plain_string(Sink& s, const char* out, const char* str,
                                                    const char* block_limit) noexcept {
  copy_found(s, str, bounded_length(str, string_room(s, out)), block_limit);
}

// "%d" of an int.
[[gnu::always_inline]] inline void put_int(Sink& s, int v) noexcept {
  put_decimal(s, v < 0, v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v));
}

// What putlhex writes for a width of `least` (1 to 8): the significant
// digits of v, or `least` of them with zeros on the left.
[[gnu::always_inline]] inline void put_hex32(Sink& s, std::uint32_t v, int least) noexcept {
  const int significant = static_cast<int>((std::bit_width(v | 1u) + 3) / 4);
  const int count = significant > least ? significant : least;
  char digits[8];
  put_fixed_hex8(digits, v);
  s.put(digits + 8 - count, static_cast<std::size_t>(count));
}

// The formatter's one pass.  With `Everyday` the runs and the everyday
// conversions take their own path; without, every run is found and then
// copied and every conversion is read in full by convert().
template <bool Everyday>
Formatted format(char* out, std::size_t cap, const char* fmt, va_list caller_args) noexcept {
  if (cap == 0) return {0, std::strlen(fmt)};
  Sink s{out, out + (cap - 1)};
  // kBlock bytes fit the output while s.p is below this.
  [[maybe_unused]] const char* const block_limit = cap - 1 >= kBlock ? s.end - (kBlock - 1) : out;
  const char* f = fmt;
  // A list of this call's own, so that convert() can take the arguments
  // through a pointer to it.
  va_list args;
  va_copy(args, caller_args);

  for (;;) {
    if constexpr (Everyday)
      f = copy_run(s, f, block_limit);
    else
      f = find_and_copy_run(s, f);
    if (*f == '\0') break;
    if (*f == '\n') {
      s.put('\r');
      s.put('\n');
      ++f;
      continue;
    }
    ++f;  // the "%"
    if constexpr (Everyday) {
      // "%d" and "%s" first: a compare each is cheaper than a jump table.
      const char conv = *f;
      if (conv == 'd') {
        ++f;
        put_int(s, va_arg(args, int));
        continue;
      }
      if (conv == 's') {
        ++f;
        const char* str = va_arg(args, const char*);
        put_plain_string(s, out, str != nullptr ? str : null_string(), block_limit);
        continue;
      }
      switch (conv) {
        case 'i':
          ++f;
          put_int(s, va_arg(args, int));
          continue;
        case 'u':
          ++f;
          put_decimal(s, false, va_arg(args, unsigned int));
          continue;
        case 'x':
        case 'X':
          ++f;
          put_hex32(s, va_arg(args, unsigned int), 1);
          continue;
        case 'p':
          ++f;
          s.put("0x", 2);
          put_hex32(
              s, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))),
              8);
          continue;
        case 'c': {
          ++f;
          const auto c = static_cast<char>(static_cast<unsigned>(va_arg(args, int)) & 0xFFu);
          s.nul |= c == '\0';
          s.put(c);
          continue;
        }
        default: break;
      }
    }
    // The sink goes by value, so that this loop keeps its own in registers.
    const Converted next = convert(s, out, f, &args);
    f = next.f;
    s = next.s;
  }

  va_end(args);
  s.finish();
  // Without a NUL of its own, the string is exactly what went out.
  const std::size_t length = s.nul ? std::strlen(out) : static_cast<std::size_t>(s.p - out);
  return {static_cast<int>(length), static_cast<std::size_t>(f - fmt)};
}

}  // namespace

int myvsprintf(char* out, std::size_t cap, const char* fmt, va_list args) noexcept {
  return format<true>(out, cap, fmt, args).length;
}

Formatted myvsprintf_measured(char* out, std::size_t cap, const char* fmt, va_list args) noexcept {
  return format<true>(out, cap, fmt, args);
}

int myvsprintf_general(char* out, std::size_t cap, const char* fmt, va_list args) noexcept {
  return format<false>(out, cap, fmt, args).length;
}

int mysprintf(char* out, std::size_t cap, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  const int n = myvsprintf(out, cap, fmt, args);
  va_end(args);
  return n;
}

}  // namespace quavtrac
