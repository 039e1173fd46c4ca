// The formatter's digit arithmetic: decimal, hexadecimal and octal digits
// appended to its output area.
// Part of the formatter: included by format.cpp only, whose one unit it
// is compiled in, so that everything here inlines into the pass.
#pragma once

#include <bit>
#include <cstdint>

#include "digits.hpp"
#include "format_sink.hpp"

namespace quavtrac {
namespace {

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

// Paid for by bench/README.md, "The formatter's share of the trace call" (32-bit decimals
// forwards). The digits of a 32-bit v, forwards from p: exactly `Digits` bytes, the count
// decimal_count(v) gives.  Each pair of digits comes from one multiplication, without a division:
// the first pair is v / 10^(Digits - 2), taken as the upper half of v times a fixed-point
// reciprocal of that power of ten, whose lower 32 bits keep the rest of v as a fraction; each
// further pair is the upper half of that fraction times 100, and an odd last digit that of the
// fraction times 10.  The reciprocal is rounded up and, for the longer numbers, carried with extra
// bits (`shift`) and shifted back, so that its error never reaches a digit (the extra bits grow
// with the length as far as the 64-bit product allows); that holds for every 32-bit value, all of
// which were checked.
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

}  // namespace
}  // namespace quavtrac
