// The length of a text found in aligned blocks of sixteen bytes: the format
// of a trace call and the strings the formatter copies.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quavtrac {

// The block of the aligned scans.
inline constexpr std::size_t kBlock = 16;

#if defined(__SSE2__)
// An aligned block never straddles a page, so the one that holds the NUL lies
// in memory the text is in, though it may reach before its first byte or
// past its NUL; those bytes are never used, and memory checkers accept an
// aligned load that lies only partly in the text.

// The aligned block at `block`, by an instruction of its own that the
// sanitizers do not instrument: it may reach outside the text.
[[gnu::always_inline]] inline __m128i load_block(const char* block) noexcept {
  __m128i v;
  asm("movdqa %1, %0" : "=x"(v) : "m"(*reinterpret_cast<const char(*)[kBlock]>(block)));
  return v;
}

// One bit per NUL of the aligned block at `block`.
[[gnu::always_inline]] inline unsigned nuls_in(const char* block) noexcept {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(load_block(block), _mm_setzero_si128())));
}

// strnlen(str, most), from the text's aligned blocks.
[[gnu::always_inline]] inline std::size_t bounded_length(const char* str,
                                                         std::size_t most) noexcept {
  const auto offset = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(str) & (kBlock - 1));
  const char* block = str - offset;
  unsigned mask = nuls_in(block) >> offset;
  std::size_t n = 0;  // bytes known to come before the NUL
  if (mask == 0) {
    n = kBlock - offset;
    for (; n < most; n += kBlock) {
      block += kBlock;
      mask = nuls_in(block);
      if (mask != 0) break;
    }
  }
  if (mask != 0) n += static_cast<std::size_t>(std::countr_zero(mask));
  return n < most ? n : most;
}
#else
[[gnu::always_inline]] inline std::size_t bounded_length(const char* str,
                                                         std::size_t most) noexcept {
  return ::strnlen(str, most);
}
#endif

}  // namespace quavtrac
