// The library's printf-like formatter, myvsprintf and mysprintf.
//
// One forward pass over the format: a run of literal bytes, then at each "%"
// the width, the precision, the "l" / "ll" / "L" / "w" modifiers in that fixed
// order, and a switch on the conversion character.  Its own rules differ from
// printf's: hexadecimal is upper case and zero-filled, decimal ignores the
// width, floating-point conversions consume their argument and print nothing,
// a line feed becomes carriage return and line feed, and a conversion
// character it does not know is printed as itself.
//
// Two separate limits apply.  The string budget (512 bytes counted from the
// start of `out`) bounds what "%s" adds and nothing else.  The caller's
// capacity bounds everything: all output goes through a Sink that never
// writes past the byte kept for the terminating NUL.
//
// No allocation, no locale, no floating-point formatting: this runs inside
// every trace call.
#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "internal.hpp"

namespace quavtrac {
namespace {

inline constexpr char kDigits[] = "0123456789ABCDEF";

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

// The bytes that, right after "%", are the conversion character by
// themselves: all but the NUL, the digits, ".", the modifiers and "F".
struct BareConversions {
  bool at[256];
};
constexpr BareConversions make_bare_conversions() {
  BareConversions t{};
  for (int c = 1; c < 256; ++c) t.at[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.at[c] = false;
  for (const char c : {'.', 'l', 'L', 'w', 'F'}) t.at[static_cast<unsigned char>(c)] = false;
  return t;
}
inline constexpr BareConversions kBareConversions = make_bare_conversions();
inline constexpr const bool (&kBareConversion)[256] = kBareConversions.at;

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

// "00" to "99": decimal digits go out two at a time.
struct DigitPairs {
  char at[200];
};
constexpr DigitPairs make_digit_pairs() {
  DigitPairs t{};
  for (int i = 0; i < 100; ++i) {
    t.at[2 * i] = static_cast<char>('0' + i / 10);
    t.at[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}
inline constexpr DigitPairs kDigitPairs = make_digit_pairs();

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

// A "-" when `negative`, then the digits of the magnitude v.  Room for the
// whole number is checked once; when it does not fit, the number is built
// aside and put() keeps the part that fits, as it would byte by byte.
template <class U>
void put_decimal(Sink& s, bool negative, U v) noexcept {
  const int digits = decimal_count(v);
  const auto size = static_cast<std::size_t>(digits) + (negative ? 1u : 0u);
  if (size <= s.room()) [[likely]] {
    if (negative) *s.p = '-';
    s.p += size;
    decimal_backwards(s.p, v);
    return;
  }
  char buf[21];  // "-" and the 20 digits of 18446744073709551615
  buf[0] = '-';
  decimal_backwards(buf + 1 + digits, v);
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

// "%s": at most `precision` characters (0: no limit), right-aligned in
// `width` blanks, and neither the blanks nor the characters carry the output
// past the string budget.  The budget uses the bytes this call has put into
// `out`; only when the capacity has already cut the output could that differ
// from the bytes it meant to write, and then nothing more fits either way.
template <class Ch>
void put_string(Sink& s, const char* out, const Ch* str, std::uint32_t width,
                std::uint32_t precision) noexcept {
  const std::size_t written = static_cast<std::size_t>(s.p - out);
  const std::size_t budget = written < kStringBudget ? kStringBudget - written : 0;
  std::size_t limit = budget;
  if (precision != 0 && precision < limit) limit = precision;
  if constexpr (std::is_same_v<Ch, char>) {
    const std::size_t n = ::strnlen(str, limit);
    const std::size_t w = width < budget ? width : budget;
    if (n < w) s.fill(' ', w - n);
    s.put(str, n);
  } else {
    const std::size_t n = length_upto(str, limit);
    const std::size_t w = width < budget ? width : budget;
    if (n < w) s.fill(' ', w - n);
    for (std::size_t i = 0; i < n; ++i) {
      const char c = narrow(str[i]);
      s.nul |= c == '\0';
      s.put(c);
    }
  }
}

[[nodiscard]] bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

enum class Size { Default, Long, LongLong };

}  // namespace

int myvsprintf(char* out, std::size_t cap, const char* fmt, va_list args) noexcept {
  if (cap == 0) return 0;
  Sink s{out, out + (cap - 1)};
  const char* f = fmt;

  for (;;) {
    const char* run = f;
    while (!kEndsRun[static_cast<unsigned char>(*f)]) ++f;
    s.put(run, static_cast<std::size_t>(f - run));
    if (*f == '\0') break;
    if (*f == '\n') {
      s.put('\r');
      s.put('\n');
      ++f;
      continue;
    }

    // A conversion specification; a NUL anywhere in it ends the format.  Most
    // have neither width, precision nor modifier: their first character is
    // the conversion.
    ++f;
    std::uint32_t width = 0;
    std::uint32_t precision = 0;
    Size size = Size::Default;
    bool wide = false;
    char conv = *f;
    if (!kBareConversion[static_cast<unsigned char>(conv)]) [[unlikely]] {
      while (is_digit(*f)) width = width * 10u + static_cast<std::uint32_t>(*f++ - '0');
      if (*f == '.') {
        ++f;
        while (is_digit(*f)) precision = precision * 10u + static_cast<std::uint32_t>(*f++ - '0');
      }
      if (*f == 'l') {
        size = Size::Long;
        ++f;
      }
      if (*f == 'l' || *f == 'L') {
        size = Size::LongLong;
        ++f;
      }
      if (*f == 'w') {
        wide = true;
        ++f;
      }

      conv = *f;
      if (conv == '\0') break;
      // "%Fp" is "%p"; "F" with anything else drops both characters.
      if (conv == 'F') {
        if (f[1] == '\0') break;
        if (f[1] != 'p') {
          f += 2;
          continue;
        }
        ++f;
        conv = 'p';
      }
    }
    ++f;

    switch (conv) {
      case 'd':
      case 'i':
        if (size == Size::LongLong)
          putlldec(s, va_arg(args, long long));
        else if (size == Size::Long)
          putldec(s, va_arg(args, long));
        else
          putldec(s, va_arg(args, int));
        break;
      case 'u':
        if (size == Size::LongLong)
          putlld(s, va_arg(args, unsigned long long));
        else if (size == Size::Long)
          putld(s, va_arg(args, unsigned long));
        else
          putld(s, va_arg(args, unsigned int));
        break;
      case 'x':
      case 'X':
        // Hexadecimal widths arrive as signed: a width past 2^31 - 1 adds nothing.
        if (size == Size::LongLong)
          putllhex(s, va_arg(args, unsigned long long), static_cast<std::int32_t>(width));
        else if (size == Size::Long)
          putlhex(s, static_cast<std::uint32_t>(va_arg(args, unsigned long)),
                  static_cast<std::int32_t>(width));
        else
          putlhex(s, va_arg(args, unsigned int), static_cast<std::int32_t>(width));
        break;
      case 'c': {
        // A 0 here is a NUL in the output: the result stops there.
        const auto c = static_cast<char>(static_cast<unsigned>(va_arg(args, int)) & 0xFFu);
        s.nul |= c == '\0';
        s.put(c);
        break;
      }
      case 's':
        if (wide) {
          const wchar_t* ws = va_arg(args, const wchar_t*);
          if (ws != nullptr)
            put_string(s, out, ws, width, precision);
          else
            put_string(s, out, null_string(), width, precision);
        } else {
          const char* str = va_arg(args, const char*);
          put_string(s, out, str != nullptr ? str : null_string(), width, precision);
        }
        break;
      case 'p':
        s.put("0x", 2);
        putlhex(s,
                static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(va_arg(args, void*))),
                8);
        break;
      case 'E':
      case 'G':
      case 'e':
      case 'f':
      case 'g':
        // Consumed so that the next conversion finds its own argument; never printed.
        if (size == Size::LongLong)
          static_cast<void>(va_arg(args, long double));
        else
          static_cast<void>(va_arg(args, double));
        break;
      default:
        s.put(conv);
        break;
    }
  }

  s.finish();
  // Without a NUL of its own, the string is exactly what went out.
  return static_cast<int>(s.nul ? std::strlen(out) : static_cast<std::size_t>(s.p - out));
}

int mysprintf(char* out, std::size_t cap, const char* fmt, ...) noexcept {
  va_list args;
  va_start(args, fmt);
  const int n = myvsprintf(out, cap, fmt, args);
  va_end(args);
  return n;
}

}  // namespace quavtrac
