// Fuzz target for the message formatter, in two modes chosen by the first
// input byte.
//
// Free mode (even first byte): arbitrary format bytes with an argument stream
// built to match them, into an output of arbitrary capacity.  The output is
// allocated at exactly that capacity, so AddressSanitizer sees any byte
// written past it; the target checks that the output is terminated inside the
// capacity, that the result is the length before its first NUL, and that the
// output is the start of what an unbounded output receives.
//
//   2 bytes   capacity - 1 (little end first), taken modulo kMaxCapacity
//   2 bytes   format length, taken modulo kMaxFormat
//   n bytes   the format (a NUL inside ends it early, as it would a caller's)
//   rest      the argument stream, read in the order the format consumes it
//
// C library mode (odd first byte): a format built only of what the formatter
// shares with snprintf (literal text, "%%", "%d", "%i", "%u", "%ld", "%li",
// "%lu", "%lld", "%llu", "%c", and "%s" with a width and a precision of 1 or
// more, kept within the string budget), whose output must be exactly what the
// C library makes of each piece, cut to the capacity.
//
//   2 bytes   capacity - 1, taken modulo kMaxCapacity
//   rest      pieces: a selector byte, then the piece's operands
//
// A va_list cannot be built at run time, so every call passes the same
// arguments: kWords 64-bit integer-class words followed by kDoubles doubles.
// On x86-64 the integers and the doubles are fetched from separate streams
// (general and vector registers, then the stack for the words only), so a
// conversion that takes an int, a long, a long long or a pointer takes the
// next word, and one that takes a double the next double.  The target reads
// the format the way the formatter does to learn which word each string
// conversion will take, puts a separately allocated string there, and ends
// the format before any conversion the fixed arguments cannot serve (a long
// double, or more words or doubles than are passed).
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_support.hpp"
#include "internal.hpp"

#if !defined(__x86_64__)
#error "format_fuzzer passes its arguments by the x86-64 calling convention"
#endif

namespace {

using qtr_fuzz::check;
using qtr_fuzz::FuzzInput;

constexpr std::size_t kMaxCapacity = 2048;
constexpr std::size_t kMaxFormat = 1536;
constexpr std::size_t kWords = 16;
constexpr std::size_t kDoubles = 8;

enum class Takes { Nothing, Word, NarrowString, WideString, Double, LongDouble };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The arguments a format will consume, read by the formatter's rules: width,
// precision, "l", then "l" or "L", then "w", then the conversion character.
// Stops at the first specification the fixed arguments cannot serve and ends
// the format in front of it.
std::vector<Takes> arguments_of(char* fmt) {
  std::vector<Takes> takes;
  std::size_t words = 0;
  std::size_t doubles = 0;
  char* f = fmt;
  while (*f != '\0') {
    if (*f != '%') {
      ++f;
      continue;
    }
    char* const start = f++;
    while (is_digit(*f)) ++f;
    if (*f == '.') {
      ++f;
      while (is_digit(*f)) ++f;
    }
    bool long_long = false;
    bool wide = false;
    if (*f == 'l') ++f;
    if (*f == 'l' || *f == 'L') {
      long_long = true;
      ++f;
    }
    if (*f == 'w') {
      wide = true;
      ++f;
    }
    char conv = *f;
    if (conv == '\0') break;
    if (conv == 'F') {
      if (f[1] == '\0') break;
      if (f[1] != 'p') {
        f += 2;
        continue;
      }
      ++f;
      conv = 'p';
    }
    ++f;
    Takes t = Takes::Nothing;
    switch (conv) {
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'c': case 'p':
        t = Takes::Word;
        break;
      case 's':
        t = wide ? Takes::WideString : Takes::NarrowString;
        break;
      case 'E': case 'G': case 'e': case 'f': case 'g':
        t = long_long ? Takes::LongDouble : Takes::Double;
        break;
      default:
        break;
    }
    const bool fits = t == Takes::Nothing || (t == Takes::Double && doubles < kDoubles) ||
                      (t != Takes::Double && t != Takes::LongDouble && words < kWords);
    if (!fits) {
      *start = '\0';
      break;
    }
    if (t == Takes::Double) ++doubles;
    if (t != Takes::Nothing && t != Takes::Double) ++words;
    if (t != Takes::Nothing) takes.push_back(t);
  }
  return takes;
}

// All kWords words and kDoubles doubles, every call the same way.
int format_into(char* out, std::size_t cap, const char* fmt, const std::uint64_t (&w)[kWords],
                const double (&d)[kDoubles]) {
  return quavtrac::mysprintf(out, cap, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8],
                             w[9], w[10], w[11], w[12], w[13], w[14], w[15], d[0], d[1], d[2],
                             d[3], d[4], d[5], d[6], d[7]);
}

// The output of capacity `cap` must be the start of `full` (what an output
// with room for everything receives): its first NUL at the result, which is
// the shorter of the full result and cap - 1.
void check_cut(const char* out, std::size_t cap, int n, const char* full, std::size_t full_len) {
  const void* nul = std::memchr(out, '\0', cap);
  check(nul != nullptr, "output not terminated inside its capacity");
  const auto len = static_cast<std::size_t>(static_cast<const char*>(nul) - out);
  check(n >= 0 && static_cast<std::size_t>(n) == len, "result is not the length of the output");
  const std::size_t want = full_len < cap - 1 ? full_len : cap - 1;
  check(len == want, "output is not the cut of the unbounded output");
  check(std::memcmp(out, full, len) == 0, "output differs from the unbounded output");
}

// Room for any output of the free mode: the format's literal bytes at most
// double (line feeds), kWords conversions of at most 20 characters, strings
// within the budget of 512.
constexpr std::size_t kUnbounded = 2 * kMaxFormat + 32 * kWords + 1024;

int free_mode(FuzzInput& in) {
  const std::size_t cap = 1 + in.u16() % kMaxCapacity;
  const std::size_t fmt_len = in.u16() % kMaxFormat;

  std::vector<char> fmt(fmt_len + 1, '\0');
  in.take(fmt.data(), fmt_len);
  const std::vector<Takes> takes = arguments_of(fmt.data());

  // Each string in its own allocation, ending right after its terminator.
  std::vector<std::unique_ptr<char[]>> narrow;
  std::vector<std::unique_ptr<wchar_t[]>> wide;
  std::uint64_t words[kWords] = {};
  double doubles[kDoubles] = {};
  std::size_t w = 0;
  std::size_t d = 0;
  for (Takes t : takes) {
    switch (t) {
      case Takes::Word:
        words[w++] = in.u64();
        break;
      case Takes::Double:
        doubles[d++] = static_cast<double>(in.u64() >> 11);
        break;
      case Takes::NarrowString: {
        const std::uint8_t len = in.u8();
        if (len == 0xFF) {  // the null pointer
          words[w++] = 0;
          break;
        }
        auto s = std::make_unique<char[]>(len + 1u);
        in.take(s.get(), len);
        s[len] = '\0';
        words[w++] = reinterpret_cast<std::uintptr_t>(s.get());
        narrow.push_back(std::move(s));
        break;
      }
      case Takes::WideString: {
        const std::uint8_t len = in.u8();
        if (len == 0xFF) {
          words[w++] = 0;
          break;
        }
        auto s = std::make_unique<wchar_t[]>(len + 1u);
        for (std::size_t i = 0; i < len; ++i) {
          const std::uint32_t lo = in.u16();
          const std::uint32_t hi = in.u8();
          s[i] = static_cast<wchar_t>(lo | (hi << 16));
        }
        s[len] = 0;
        words[w++] = reinterpret_cast<std::uintptr_t>(s.get());
        wide.push_back(std::move(s));
        break;
      }
      case Takes::Nothing:
      case Takes::LongDouble:
        break;
    }
  }

  static char full[kUnbounded];
  const int full_n = format_into(full, sizeof full, fmt.data(), words, doubles);
  check(full_n >= 0 && static_cast<std::size_t>(full_n) < sizeof full - 1,
        "the unbounded output filled its room");

  // Exactly `cap` bytes, so that one byte more is an overrun ASan reports.
  std::unique_ptr<char[]> out(new char[cap]);
  std::memset(out.get(), 0x5A, cap);
  const int n = format_into(out.get(), cap, fmt.data(), words, doubles);
  check_cut(out.get(), cap, n, full, static_cast<std::size_t>(full_n));
  return 0;
}

// ---- C library mode -------------------------------------------------------------

constexpr std::size_t kStringBudget = 512;

// What snprintf makes of one piece, appended to `expected`.
template <class... A>
void expect(std::string& expected, const char* piece_format, A... args) {
  char tmp[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(tmp, sizeof tmp, piece_format, args...);
#pragma GCC diagnostic pop
  check(n >= 0 && static_cast<std::size_t>(n) < sizeof tmp, "reference piece too long");
  expected.append(tmp, static_cast<std::size_t>(n));
}

int libc_mode(FuzzInput& in) {
  const std::size_t cap = 1 + in.u16() % kMaxCapacity;
  std::string fmt;
  std::string expected;  // every byte the formatter writes, NULs of "%c" included
  std::vector<std::unique_ptr<char[]>> strings;
  std::uint64_t words[kWords] = {};
  const double doubles[kDoubles] = {};
  std::size_t w = 0;

  while (!in.empty() && w < kWords && fmt.size() < kMaxFormat) {
    const std::uint8_t piece = in.u8() % 16;
    if (piece == 0) {  // literal text: no "%", no line feed, no NUL
      std::string lit = in.string(24);
      for (char& c : lit)
        if (c == '%' || c == '\n' || c == '\0') c = '_';
      fmt += lit;
      expected += lit;
      continue;
    }
    if (piece == 1) {
      fmt += "%%";
      expected += '%';
      continue;
    }
    if (piece >= 10 && piece <= 13) {  // strings
      const std::uint32_t width = piece == 11 || piece == 13 ? in.below(600) : 0;
      const std::uint32_t precision = piece == 12 || piece == 13 ? 1 + in.below(600) : 0;
      const std::uint8_t len = in.u8();
      auto s = std::make_unique<char[]>(len + 1u);
      const std::size_t got = in.take(s.get(), len);
      s[got] = '\0';
      std::size_t n = std::strlen(s.get());
      if (precision != 0 && n > precision) n = precision;
      // Within the budget the formatter and the C library agree; past it the
      // formatter cuts, so such a piece is not generated.
      const std::size_t wide = n > width ? n : width;
      if (expected.size() > kStringBudget || wide > kStringBudget - expected.size()) continue;
      fmt += '%';
      if (width != 0) fmt += std::to_string(width);
      if (precision != 0) fmt += "." + std::to_string(precision);
      fmt += 's';
      expect(expected, "%*.*s", static_cast<int>(width), static_cast<int>(n), s.get());
      words[w++] = reinterpret_cast<std::uintptr_t>(s.get());
      strings.push_back(std::move(s));
      continue;
    }
    const std::uint64_t v = in.u64();
    const auto v32 = static_cast<std::uint32_t>(v);
    switch (piece) {
      case 2: fmt += "%d"; expect(expected, "%d", static_cast<int>(v32)); break;
      case 3: fmt += "%i"; expect(expected, "%i", static_cast<int>(v32)); break;
      case 4: fmt += "%u"; expect(expected, "%u", v32); break;
      case 5: fmt += "%ld"; expect(expected, "%ld", static_cast<long>(v)); break;
      case 6: fmt += "%li"; expect(expected, "%li", static_cast<long>(v)); break;
      case 7: fmt += "%lu"; expect(expected, "%lu", static_cast<unsigned long>(v)); break;
      case 8: fmt += "%lld"; expect(expected, "%lld", static_cast<long long>(v)); break;
      case 9: fmt += "%llu"; expect(expected, "%llu", static_cast<unsigned long long>(v)); break;
      default:  // "%c": the C library writes the low 8 bits, a NUL included
        fmt += "%c";
        expected += static_cast<char>(v32 & 0xFFu);
        break;
    }
    words[w++] = v;
  }

  // The result ends at the first NUL that "%c" wrote, like every reader.
  const std::size_t full_len = std::strlen(expected.c_str());
  std::unique_ptr<char[]> out(new char[cap]);
  std::memset(out.get(), 0x5A, cap);
  const int n = format_into(out.get(), cap, fmt.c_str(), words, doubles);
  check_cut(out.get(), cap, n, expected.c_str(), full_len);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  return (in.u8() & 1u) != 0 ? libc_mode(in) : free_mode(in);
}
