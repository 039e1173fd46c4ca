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
//
// The parts: format_sink.hpp (the output area and the run scan),
// format_digits.hpp (the digit arithmetic), format_convert.hpp (the general
// conversion); here the pass itself with its everyday path.

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "digits.hpp"
#include "format.hpp"
#include "format_convert.hpp"
#include "format_digits.hpp"
#include "format_sink.hpp"
#include "scan.hpp"

namespace quavtrac {
namespace {

// ---- the everyday path -----------------------------------------------------------
// Paid for by bench/README.md, "The formatter's share of the trace call".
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
      // "%d" and "%s" first: a compare each is cheaper than a jump table (the
      // same figure).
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
