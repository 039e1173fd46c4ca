// The formatter's output area, its copies, and the scan for the end of a
// literal run.
// Part of the formatter: included by format.cpp only, whose one unit it
// is compiled in, so that everything here inlines into the pass.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scan.hpp"

namespace quavtrac {
namespace {

#if defined(__SSE2__)
// Paid for by bench/README.md, "The formatter's share of the trace call" (the aligned scan).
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

// Copies n bytes, sizeof(Word) <= n <= 2 * sizeof(Word), with two moves of
// one word: the head and the tail, overlapping in the middle.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(char* d, const char* s, std::size_t n) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, s, sizeof head);
  std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
  std::memcpy(d, &head, sizeof head);
  std::memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

// Paid for by bench/README.md, "The formatter's share of the trace call" (two overlapping moves).
// Copies n bytes with a few fixed-size moves when n is small; the calls of
// the formatter copy runs of a few bytes, where a call to memcpy costs more
// than the copy.  Every move stays inside [s, s + n) and [d, d + n).
[[gnu::always_inline]] inline void copy_bytes(char* d, const char* s, std::size_t n) noexcept {
  if (n >= 8) {
    if (n > 16)
      std::memcpy(d, s, n);
    else
      copy_ends<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    copy_ends<std::uint32_t>(d, s, n);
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

}  // namespace
}  // namespace quavtrac
