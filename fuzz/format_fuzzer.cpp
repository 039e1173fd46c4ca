// Fuzz target for the message formatter, in three modes chosen by the low
// two bits of the first input byte.
//
// Free mode (0 or 2): arbitrary format bytes with an argument stream built to
// match them, into an output of arbitrary capacity.  The output is allocated
// at exactly that capacity, so AddressSanitizer sees any byte written past
// it; the target checks that the output is terminated inside the capacity,
// that the result is the length before its first NUL, and that the output is
// the start of what an unbounded output receives.
//
//   2 bytes   capacity - 1 (little end first), taken modulo kMaxCapacity
//   2 bytes   format length, taken modulo kMaxFormat
//   n bytes   the format (a NUL inside ends it early, as it would a caller's)
//   rest      the argument stream, read in the order the format consumes it
//
// C library mode (1): a format built only of what the formatter shares with
// snprintf (literal text, "%%", "%d", "%i", "%u", "%ld", "%li", "%lu",
// "%lld", "%llu", "%c", and "%s" with a width and a precision of 1 or more,
// kept within the string budget), whose output must be exactly what the C
// library makes of each piece, cut to the capacity.
//
//   2 bytes   capacity - 1, taken modulo kMaxCapacity
//   rest      pieces: a selector byte, then the piece's operands
//
// Consumption mode (3): a format of conversions that C's printf
// accepts (flags, widths and precisions given or taken by "*", every length
// modifier with the conversions it goes with), each followed by "%s" of a
// marker string.  The formatter and the C library's vsnprintf get the same
// arguments; both outputs must show every marker, in order, so that every
// conversion took exactly the arguments that C takes for it.
//
//   rest      pieces: selector bytes and operands, as piece() reads them
//
// The free mode also checks the formatter's everyday path (literal runs and
// the plain conversions on a path of their own) against its general path.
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
// double, or more words or doubles than are passed); the unit tests pass long
// doubles themselves.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "format.hpp"
#include "fuzz_input.hpp"
#include "fuzz_support.hpp"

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

// The arguments a format will consume, read as C reads a conversion:
// flags, width or "*", precision or ".*", a length modifier, then the
// library's "w" (wide, or "w" and a bit width), then the conversion
// character.  Stops at the first conversion the fixed arguments cannot
// serve and ends the format in front of it.
std::vector<Takes> arguments_of(char* fmt) {
  std::vector<Takes> takes;
  std::size_t words = 0;
  std::size_t doubles = 0;
  char* f = fmt;
  const auto is_flag = [](char c) { return std::strchr("-+ #0'I", c) != nullptr && c != '\0'; };
  while (*f != '\0') {
    if (*f != '%') {
      ++f;
      continue;
    }
    char* const start = f++;
    std::size_t stars = 0;
    while (is_flag(*f)) ++f;
    if (*f == '*') {
      ++stars;
      ++f;
    } else {
      while (is_digit(*f)) ++f;
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        ++stars;
        ++f;
      } else {
        while (is_digit(*f)) ++f;
      }
    }
    bool long_double = false;
    bool wide = false;
    if (*f == 'h') {
      ++f;
      if (*f == 'h') ++f;
    } else if (*f == 'l') {
      ++f;
      wide = true;  // "%ls"
      if (*f == 'l' || *f == 'L') {
        ++f;
        wide = false;
        long_double = true;
      }
    } else if (*f == 'L' || *f == 'q') {
      ++f;
      long_double = true;
    } else if (std::strchr("jzZt", *f) != nullptr && *f != '\0') {
      ++f;
    }
    if (*f == 'w') {
      const bool fast = f[1] == 'f' && is_digit(f[2]);
      if (!fast && !is_digit(f[1])) {
        wide = true;
        ++f;
      } else {
        char* g = f + (fast ? 2 : 1);
        unsigned bits = 0;
        while (is_digit(*g)) bits = bits * 10 + static_cast<unsigned>(*g++ - '0');
        if (bits == 8 || bits == 16 || bits == 32 || bits == 64) f = g;
      }
    }
    const char conv = *f;
    if (conv == '\0') break;
    ++f;
    Takes t = Takes::Nothing;
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'X':
      case 'c':
      case 'C':
      case 'p':
      case 'n': t = Takes::Word; break;
      case 's': t = wide ? Takes::WideString : Takes::NarrowString; break;
      case 'S': t = Takes::WideString; break;
      case 'a':
      case 'A':
      case 'E':
      case 'F':
      case 'G':
      case 'e':
      case 'f':
      case 'g': t = long_double ? Takes::LongDouble : Takes::Double; break;
      default: break;
    }
    const std::size_t need_words = stars + (t != Takes::Nothing && t != Takes::Double ? 1 : 0);
    const bool fits = t != Takes::LongDouble && words + need_words <= kWords &&
                      (t != Takes::Double || doubles < kDoubles);
    if (!fits) {
      *start = '\0';
      break;
    }
    for (std::size_t k = 0; k < stars; ++k) takes.push_back(Takes::Word);
    words += need_words;
    if (t == Takes::Double) ++doubles;
    if (t != Takes::Nothing) takes.push_back(t);
  }
  return takes;
}

using Formatter = int (*)(char*, std::size_t, const char*, va_list);

int call_with(Formatter formatter, char* out, std::size_t cap, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = formatter(out, cap, fmt, args);
  va_end(args);
  return n;
}

// All kWords words and kDoubles doubles, every call the same way.
int format_into(char* out, std::size_t cap, const char* fmt, const std::uint64_t (&w)[kWords],
                const double (&d)[kDoubles], Formatter formatter = quavtrac::myvsprintf) {
  return call_with(formatter, out, cap, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8],
                   w[9], w[10], w[11], w[12], w[13], w[14], w[15], d[0], d[1], d[2], d[3], d[4],
                   d[5], d[6], d[7]);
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
      case Takes::Word: words[w++] = in.u64(); break;
      case Takes::Double: doubles[d++] = static_cast<double>(in.u64() >> 11); break;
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
      case Takes::LongDouble: break;
    }
  }

  static char full[kUnbounded];
  const int full_n = format_into(full, sizeof full, fmt.data(), words, doubles);
  check(full_n >= 0 && static_cast<std::size_t>(full_n) < sizeof full - 1,
        "the unbounded output filled its room");

  // The general path (every conversion read in full) writes the same
  // bytes, and neither writes past its NUL.
  static char ours[kUnbounded];
  static char general[kUnbounded];
  std::memset(ours, 0x5A, sizeof ours);
  std::memset(general, 0x5A, sizeof general);
  format_into(ours, sizeof ours, fmt.data(), words, doubles);
  const int general_n = format_into(general, sizeof general, fmt.data(), words, doubles,
                                    quavtrac::myvsprintf_general);
  check(general_n == full_n, "the general path gives another result");
  check(std::memcmp(ours, general, sizeof ours) == 0, "the general path writes other bytes");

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
      case 2:
        fmt += "%d";
        expect(expected, "%d", static_cast<int>(v32));
        break;
      case 3:
        fmt += "%i";
        expect(expected, "%i", static_cast<int>(v32));
        break;
      case 4:
        fmt += "%u";
        expect(expected, "%u", v32);
        break;
      case 5:
        fmt += "%ld";
        expect(expected, "%ld", static_cast<long>(v));
        break;
      case 6:
        fmt += "%li";
        expect(expected, "%li", static_cast<long>(v));
        break;
      case 7:
        fmt += "%lu";
        expect(expected, "%lu", static_cast<unsigned long>(v));
        break;
      case 8:
        fmt += "%lld";
        expect(expected, "%lld", static_cast<long long>(v));
        break;
      case 9:
        fmt += "%llu";
        expect(expected, "%llu", static_cast<unsigned long long>(v));
        break;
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

// ---- consumption mode -------------------------------------------------------------

// The marker that the "%s" after piece k prints: "<#k>".
std::string marker(std::size_t k) { return "<#" + std::to_string(k) + ">"; }

// Whether `out` shows the markers 0 .. count - 1, in order.
bool markers_in_order(const char* out, std::size_t count) {
  const std::string text = out;
  std::size_t at = 0;
  for (std::size_t k = 0; k < count; ++k) {
    at = text.find(marker(k), at);
    if (at == std::string::npos) return false;
    at += marker(k).size();
  }
  return true;
}

int consumption_mode(FuzzInput& in) {
  static const char* const kFlags[] = {"", "-", "+", " ", "#", "0", "-+", "'", "I", "+ #0-"};
  static const char* const kIntLengths[] = {"", "hh", "h", "l", "ll", "q", "j", "z", "Z", "t", "L"};
  static const char kIntConversions[] = "diouxX";
  static const char kFloatConversions[] = "aAeEfFgG";

  std::string fmt;
  std::vector<std::string> markers;
  std::vector<std::unique_ptr<char[]>> strings;
  std::vector<std::unique_ptr<wchar_t[]>> wides;
  std::uint64_t words[kWords] = {};
  double doubles[kDoubles] = {};
  long long counts[kWords] = {};  // where "%n" would store, were it to
  std::size_t w = 0;
  std::size_t d = 0;
  std::size_t pieces = 0;
  markers.reserve(kWords);  // never moves: the words point into its strings

  // Width and precision: none, digits, or "*" taking an int in [-40, 40].
  const auto width_and_precision = [&](std::string& spec) {
    const std::uint8_t how = in.u8();
    if (how % 3 == 1) spec += std::to_string(in.below(41));
    if (how % 3 == 2) {
      spec += '*';
      words[w++] = static_cast<std::uint64_t>(static_cast<std::int64_t>(in.below(81)) - 40);
    }
    if ((how / 3) % 3 == 1) spec += "." + std::to_string(in.below(41));
    if ((how / 3) % 3 == 2) {
      spec += ".*";
      words[w++] = static_cast<std::uint64_t>(static_cast<std::int64_t>(in.below(81)) - 40);
    }
  };

  // Each piece takes at most 4 words (two stars, its value, its marker) and
  // writes at most 50 bytes, so that ten stay within the string budget.
  while (!in.empty() && w + 4 <= kWords && d < kDoubles && pieces < 10) {
    std::string spec = "%";
    spec += kFlags[in.below(sizeof kFlags / sizeof kFlags[0])];
    const std::uint8_t kind = in.u8() % 8;
    if (kind == 0 || kind == 1) {  // integers, at every length
      width_and_precision(spec);
      const char* length = kIntLengths[in.below(sizeof kIntLengths / sizeof kIntLengths[0])];
      spec += length;
      spec += kIntConversions[in.below(sizeof kIntConversions - 1)];
      words[w++] = in.u64();
    } else if (kind == 2) {  // a narrow string of letters
      width_and_precision(spec);
      spec += 's';
      const std::uint8_t len = in.u8() % 40;
      auto str = std::make_unique<char[]>(len + 1u);
      for (std::size_t i = 0; i < len; ++i) str[i] = static_cast<char>('a' + in.u8() % 26);
      str[len] = '\0';
      words[w++] = reinterpret_cast<std::uintptr_t>(str.get());
      strings.push_back(std::move(str));
    } else if (kind == 3) {  // a string of wchar_t
      width_and_precision(spec);
      spec += in.flag() ? "ls" : "S";
      const std::uint8_t len = in.u8() % 20;
      auto str = std::make_unique<wchar_t[]>(len + 1u);
      for (std::size_t i = 0; i < len; ++i) str[i] = static_cast<wchar_t>('A' + in.u8() % 26);
      str[len] = 0;
      words[w++] = reinterpret_cast<std::uintptr_t>(str.get());
      wides.push_back(std::move(str));
    } else if (kind == 4) {  // a character, never a NUL
      width_and_precision(spec);
      spec += in.flag() ? "c" : "lc";
      words[w++] = 'a' + in.u8() % 26;
    } else if (kind == 5) {  // a pointer, or a count's address at some length
      if (in.flag()) {
        width_and_precision(spec);
        spec += 'p';
        words[w++] = in.u64();
      } else {
        spec = "%";  // C gives "%n" no flags, width nor precision
        spec += kIntLengths[in.below(sizeof kIntLengths / sizeof kIntLengths[0] - 1)];
        spec += 'n';
        words[w++] = reinterpret_cast<std::uintptr_t>(&counts[w]);
      }
    } else if (kind == 6) {  // a double
      width_and_precision(spec);
      if (in.flag()) spec += 'l';
      spec += kFloatConversions[in.below(sizeof kFloatConversions - 1)];
      doubles[d++] = static_cast<double>(in.u64() >> 11);
    } else {
      spec = in.flag() ? "%%" : "%5%";
    }
    fmt += spec;
    fmt += "%s";
    markers.push_back(marker(pieces++));
    words[w++] = reinterpret_cast<std::uintptr_t>(markers.back().c_str());
  }

  static char ours[kUnbounded];
  format_into(ours, sizeof ours, fmt.c_str(), words, doubles);
  static char libcs[kUnbounded];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(libcs, sizeof libcs, fmt.c_str(), words[0], words[1], words[2], words[3], words[4],
                words[5], words[6], words[7], words[8], words[9], words[10], words[11], words[12],
                words[13], words[14], words[15], doubles[0], doubles[1], doubles[2], doubles[3],
                doubles[4], doubles[5], doubles[6], doubles[7]);
#pragma GCC diagnostic pop
  check(markers_in_order(libcs, markers.size()), "the C library's output lacks a marker");
  check(markers_in_order(ours, markers.size()),
        "a conversion took other arguments than the C library takes");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  switch (in.u8() & 3u) {
    case 1: return libc_mode(in);
    case 3: return consumption_mode(in);
    default: return free_mode(in);
  }
}
