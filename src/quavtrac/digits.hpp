// The digit tables of the formatter, and the fixed-width digit writers that
// the fetched line's head is built with: the same digits the formatter's
// "%lu" and "%08lX" give, written in place.
#pragma once

#include <cstdint>
#include <cstring>

namespace quavtrac {

inline constexpr char kDigits[] = "0123456789ABCDEF";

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

// "00" to "FF": the two hexadecimal digits of each byte value.
struct HexPairs {
  char at[512];
};
constexpr HexPairs make_hex_pairs() {
  HexPairs t{};
  for (int i = 0; i < 256; ++i) {
    t.at[2 * i] = kDigits[i >> 4];
    t.at[2 * i + 1] = kDigits[i & 0xF];
  }
  return t;
}
inline constexpr HexPairs kHexPairs = make_hex_pairs();

// Exactly `Places` decimal digits of v, zeros on the left; v < 10^Places.
template <int Places>
inline void put_fixed_decimal(char* out, std::uint32_t v) noexcept {
  static_assert(Places >= 1 && Places <= 9);
  char* q = out + Places;
  for (int k = Places; k >= 2; k -= 2) {
    q -= 2;
    std::memcpy(q, kDigitPairs.at + 2 * (v % 100u), 2);
    v /= 100u;
  }
  if constexpr (Places % 2 == 1) q[-1] = static_cast<char>('0' + v);
}

// The eight upper-case hexadecimal digits of v.
inline void put_fixed_hex8(char* out, std::uint32_t v) noexcept {
  for (int k = 6; k >= 0; k -= 2, v >>= 8) std::memcpy(out + k, kHexPairs.at + 2 * (v & 0xFFu), 2);
}

}  // namespace quavtrac
