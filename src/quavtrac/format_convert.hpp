// The formatter's general conversion: a conversion read in full as C reads
// it (flags, width, precision, length modifiers), its argument taken as C
// takes it, and its output.
// Part of the formatter: included by format.cpp only, whose one unit it
// is compiled in, so that everything here inlines into the pass.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "format_digits.hpp"
#include "format_sink.hpp"

namespace quavtrac {
namespace {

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

// The sink by value and noinline: paid for by bench/README.md, "The formatter's share of the trace
// call".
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

}  // namespace
}  // namespace quavtrac
