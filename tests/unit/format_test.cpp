// The message formatter: its worked examples, the rules where it departs from
// printf, the string budget, the capacity bound, and agreement with the C
// library's snprintf wherever the two are meant to agree.
#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "format.hpp"

namespace {

using quavtrac::mysprintf;
using quavtrac::myvsprintf;
using quavtrac::myvsprintf_general;
using quavtrac::myvsprintf_measured;

constexpr char kCanary = '\x5A';
constexpr std::size_t kGuard = 16;
constexpr std::size_t kRoomy = 1024;  // as much as a trace message has

// What one call left behind: the text before the first NUL, the result, and
// the raw bytes of the whole capacity.
struct Output {
  std::string text;
  int result = -1;
  std::string raw;
  bool terminated = false;    // a NUL lies inside the capacity
  bool guard_intact = false;  // nothing was written past the capacity
};

template <class... A>
Output format_into(std::size_t cap, const char* fmt, A... args) {
  std::vector<char> buf(cap + kGuard, kCanary);
  Output o;
  o.result = mysprintf(buf.data(), cap, fmt, args...);
  const void* nul = std::memchr(buf.data(), '\0', cap);
  o.terminated = nul != nullptr;
  o.text.assign(buf.data(), o.terminated ? std::strlen(buf.data()) : cap);
  o.raw.assign(buf.data(), cap);
  o.guard_intact = std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(cap), buf.end(),
                               [](char c) { return c == kCanary; });
  return o;
}

template <class... A>
::testing::AssertionResult format_is(std::string_view want, int want_result, std::size_t cap,
                                     const char* fmt, A... args) {
  const Output o = format_into(cap, fmt, args...);
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  if (!o.guard_intact) return ::testing::AssertionFailure() << "wrote past the capacity " << cap;
  if (!o.terminated) return ::testing::AssertionFailure() << "no NUL inside the capacity " << cap;
  if (o.text != want || o.result != want_result)
    return ::testing::AssertionFailure()
           << "format \"" << fmt << "\" gave \"" << o.text << "\" (" << o.result << "), wanted \""
           << want << "\" (" << want_result << ")";
  return r;
}

// EXPECT_FORMAT(format, text, result, args...): the text left in a roomy
// output, the result, and a canary past the capacity.
#define EXPECT_FORMAT(fmt, text, result, ...) \
  EXPECT_TRUE(format_is(text, result, kRoomy, fmt __VA_OPT__(, ) __VA_ARGS__))
#define EXPECT_FORMAT_CAP(cap, fmt, text, result, ...) \
  EXPECT_TRUE(format_is(text, result, cap, fmt __VA_OPT__(, ) __VA_ARGS__))

// The trace calls reach the formatter through a va_list, writing behind the
// 8-character head of a 1,024-byte message.
int trace_shaped(char* message, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = myvsprintf(message + 8, 1016, fmt, args);
  va_end(args);
  return n;
}

const char* const kNullText = nullptr;
void* const kNullPointer = nullptr;

TEST(Format, WorkedExamples) {
  EXPECT_FORMAT("%lu", "1702900000", 10, 1702900000UL);
  EXPECT_FORMAT("0000000000.000000 %08lX:%08lX ", "0000000000.000000 00001234:00001235 ", 36, 4660L,
                4661L);
  EXPECT_FORMAT("id=%d name=%s\n", "id=-42 name=abc\r\n", 17, -42, "abc");
  EXPECT_FORMAT("[%6s][%.2s][%4x][%p]", "[   abc][he][001F][0x1234ABCD]", 30, "abc", "hello", 31,
                reinterpret_cast<void*>(std::uintptr_t{0x771234ABCDULL}));
  EXPECT_FORMAT("[%s][%3s][%10s][%.3s]", "[[NULL]][[NULL]][    [NULL]][[NU]", 33, kNullText,
                kNullText, kNullText, kNullText);
  EXPECT_FORMAT("%lx %llx %016llX %12x %x %2x",
                "23456789 123456789 0000000123456789 0000001F 0 ABC", 50, 0x123456789L,
                0x123456789LL, 0x123456789LL, 31, 0, 0xABC);
  EXPECT_FORMAT("%ld %u %lu", "-1 4294967295 18446744073709551615", 34, -1L, -1, -1L);
  EXPECT_FORMAT("%-5d/%d", "3/4", 3, 3, 4);
  EXPECT_FORMAT("%f=%d", "=7", 2, 1.5, 7);
  EXPECT_FORMAT("100%% %5% %q %hd", "100% %  7", 9, 7);  // "q" is a modifier: " " converts
  EXPECT_FORMAT("%Fp %Fx", "p x", 3, 1.5, 2.5);
}

// A conversion character the formatter does not know is written as itself,
// drops what was read before it and takes no argument: the %d after it still
// gets the first one.
TEST(Format, UnknownConversionsPrintThemselvesAndConsumeNothing) {
  EXPECT_FORMAT("%%|%d", "%|1", 3, 1, 2);
  EXPECT_FORMAT("%5%|%d", "%|1", 3, 1, 2);
  EXPECT_FORMAT("%-+ #0'I12.4lq|%d", "q|1", 3, 1, 2);
  EXPECT_FORMAT("%m|%d", "m|1", 3, 1, 2);
  EXPECT_FORMAT("%k|%hk|%d", "k|k|1", 5, 1, 2);
  // Modifiers out of their order are conversion characters.
  EXPECT_FORMAT("%wls|%d", "ls|1", 4, 1, 2);
  EXPECT_FORMAT("%Ll|%d", "l|1", 3, 1, 2);
  EXPECT_FORMAT("%ww|%d", "w|1", 3, 1, 2);
  EXPECT_FORMAT("%hq|%d", "q|1", 3, 1, 2);
  EXPECT_FORMAT("%w12d", "w12d", 4);  // no integer type has 12 bits
  // Bytes outside ASCII are conversion characters like any other.
  EXPECT_FORMAT("%\xC3|%d", "\xC3|1", 3, 1, 2);
  EXPECT_FORMAT("%\x7F|%d", "\x7F|1", 3, 1, 2);
  // A positional conversion is not read: C allows no other kind beside it
  // in one format, so it takes nothing and nothing after it is misread.
  EXPECT_FORMAT("%1$d|%2$s", "$d|$s", 5, 1, "x");
}

// What the formatter prints for the flags, "*" and the modifiers it reads as
// C does; its own rules stay: decimal ignores the width, hexadecimal is upper
// case and zero-filled, floating point prints nothing, "%n" stores nothing.
TEST(Format, FullConversions) {
  // Flags: "+" and " " sign a decimal; "-" pads a string on its right; the
  // others change nothing.
  EXPECT_FORMAT("%+d|% d|%+d|% i|%+ d|% +d", "+5| 5|-5|-5|+0|+0", 17, 5, 5, -5, -5, 0, 0);
  EXPECT_FORMAT("%-5d|%05d|%#x|%#o|%-8x|%0-8.3u", "42|42|1F|10|0000001F|7", 22, 42, 42, 31, 8, 31,
                7U);
  EXPECT_FORMAT("%-6s|%-2s|%-6.2s|", "ab    |abc|he    |", 18, "ab", "abc", "hello");
  // "*" and ".*" take an int; a negative width is "-" with its magnitude, a
  // negative precision is none.
  EXPECT_FORMAT("%*s|%-*s|%*s|", "   ab|ab   |ab   |", 18, 5, "ab", 5, "ab", -5, "ab");
  EXPECT_FORMAT("%.*s|%.*s|%*.*s|", "ab|abc|   ab|", 13, 2, "abc", -1, "abc", 5, 2, "abc");
  EXPECT_FORMAT("%*x|%*d|%.*d|%*.*lld", "001F|7|8|9", 10, 4, 0x1FU, 9, 7, 3, 8, 2, 2, 9LL);
  EXPECT_FORMAT("%*x|%*x", "1F|001F", 7, INT_MIN, 0x1FU, -4, 0x1FU);
  // Length modifiers: the value is narrowed as C narrows it.
  EXPECT_FORMAT("%hd|%hhd|%hu|%hhu|%hx|%hhX", "4464|44|65535|255|2345|AB", 25, 70000, 300, -1, -1,
                0x12345, 0x1AB);
  EXPECT_FORMAT("%jd|%ju|%zu|%zd|%td|%tu",
                "-9223372036854775808|18446744073709551615|"
                "18446744073709551615|-1|-5|5",
                70, INTMAX_MIN, UINTMAX_MAX, SIZE_MAX, static_cast<std::ptrdiff_t>(-1),
                static_cast<std::ptrdiff_t>(-5), static_cast<std::ptrdiff_t>(5));
  // The 64-bit types show all 64 bits in hexadecimal; "%lx" keeps to the low 32.
  EXPECT_FORMAT("%zx|%jX|%tx|%lx|%16zx", "123456789|123456789|123456789|23456789|0000000123456789",
                55, std::size_t{0x123456789}, std::intmax_t{0x123456789},
                std::ptrdiff_t{0x123456789}, 0x123456789UL, std::size_t{0x123456789});
  EXPECT_FORMAT("%w8d|%w16u|%w32x|%w64d|%wf8u|%wf16d|%wf64x",
                "44|65535|ABC|-4294967296|255|-70000|123456789", 45, 300, -1, 0xABC, -0x100000000L,
                511, -70000L, 0x123456789L);
  // Octal: the digits of the value, the width ignored.
  EXPECT_FORMAT("%o|%5o|%ho|%lo|%llo", "0|10|177777|1777777777777777777777|7", 36, 0U, 8U, -1,
                ULONG_MAX, 7ULL);
  // Characters and strings of 32-bit characters.
  const wchar_t euro[] = {0x41, 0x20AC, 0x42, 0};
  EXPECT_FORMAT("%lc%C|%ls|%S|%-4ls|",
                "AB|A\xAC"
                "B|A\xAC"
                "B|A\xAC"
                "B |",
                16, 0x141, 'B', euro, euro, euro);
  // Floating point, "%F" included, prints nothing; "L" and "q" take a long double.
  EXPECT_FORMAT("[%F%a%A%LF%La%qf%Lg]%d", "[]7", 3, 1.0, 2.0, 3.0, 4.0L, 5.0L, 6.0L, 7.0L, 7);
}

// "%n" takes its pointer and stores nothing through it, whatever its size.
TEST(Format, CountConversionStoresNothing) {
  int n = 77;
  signed char hh = 77;
  long l = 77;
  std::size_t z = 77;
  EXPECT_FORMAT("ab%nc%hhn%ln%zn|%s", "abc|x", 5, &n, &hh, &l, &z, "x");
  EXPECT_EQ(n, 77);
  EXPECT_EQ(hh, 77);
  EXPECT_EQ(l, 77);
  EXPECT_EQ(z, 77U);
}

TEST(Format, LiteralsAndLineFeeds) {
  EXPECT_FORMAT("a\nb", "a\r\nb", 4);
  EXPECT_FORMAT("\n\n", "\r\n\r\n", 4);
  EXPECT_FORMAT("\r\n", "\r\r\n", 3);
  EXPECT_FORMAT("\xE9t\xE9 \xFF", "\xE9t\xE9 \xFF", 5);
  EXPECT_FORMAT("", "", 0);
}

// A format that ends inside a conversion ends there: the text before the
// "%" is kept and terminated.
TEST(Format, FormatEndingInsideAConversion) {
  for (const char* fmt : {"ab%",   "ab%12", "ab%3.", "ab%.40", "ab%7.2",     "ab%l", "ab%ll",
                          "ab%L",  "ab%lL", "ab%w",  "ab%lw",  "ab%12.3llw", "ab%-", "ab%+ #0",
                          "ab%hh", "ab%z",  "ab%.*", "ab%*.*", "ab%w32",     "ab%wf"}) {
    SCOPED_TRACE(fmt);
    EXPECT_FORMAT(fmt, "ab", 2, 1, 2);
  }
}

TEST(Format, Decimal) {
  EXPECT_FORMAT("%d", "-2147483648", 11, INT_MIN);
  EXPECT_FORMAT("%i", "2147483647", 10, INT_MAX);
  EXPECT_FORMAT("%ld", "-9223372036854775808", 20, LONG_MIN);
  EXPECT_FORMAT("%lld", "-9223372036854775808", 20, LLONG_MIN);
  EXPECT_FORMAT("%Li", "-9223372036854775808", 20, LLONG_MIN);
  EXPECT_FORMAT("%lLd", "9223372036854775807", 19, LLONG_MAX);
  EXPECT_FORMAT("%u", "4294967295", 10, -1);
  EXPECT_FORMAT("%llu", "18446744073709551615", 20, ULLONG_MAX);
  EXPECT_FORMAT("%d %u %ld", "0 0 0", 5, 0, 0U, 0L);
  // The width and precision are ignored by decimal.
  EXPECT_FORMAT("[%5d][%08u][%3.2ld]", "[42][7][-9]", 11, 42, 7U, -9L);
  // Without "l" only an int is taken, even when the caller's slot is wider.
  EXPECT_FORMAT("%d|%u", "-5|4294967291", 13, -5, -5);
}

TEST(Format, Hexadecimal) {
  EXPECT_FORMAT("%x", "0", 1, 0U);
  EXPECT_FORMAT("%8x", "00000000", 8, 0U);
  EXPECT_FORMAT("%20x", "0000ABCD", 8, 0xABCDU);
  EXPECT_FORMAT("%20llx", "000000000000ABCD", 16, 0xABCDULL);
  EXPECT_FORMAT("%x", "FFFFFFFF", 8, 0xFFFFFFFFU);
  EXPECT_FORMAT("%3x", "12345", 5, 0x12345U);  // the width never cuts
  EXPECT_FORMAT("%lx", "1", 1, 0xAB00000001UL);
  EXPECT_FORMAT("%9lX", "00000001", 8, 0xAB00000001UL);
  EXPECT_FORMAT("%llX", "FFFFFFFFFFFFFFFF", 16, ULLONG_MAX);
  EXPECT_FORMAT("%Lx", "10000000000", 11, 0x10000000000ULL);
  EXPECT_FORMAT("%llx", "0", 1, 0ULL);
  EXPECT_FORMAT("%.5x", "AB", 2, 0xABU);  // the precision does nothing here
  // The width is taken as signed: past 2^31 - 1 it adds nothing, and it
  // accumulates in 32 bits, so 4294967304 is 8.
  EXPECT_FORMAT("%2147483648x", "AB", 2, 0xABU);
  EXPECT_FORMAT("%4294967304x", "000000AB", 8, 0xABU);
}

TEST(Format, CharactersAndPointers) {
  EXPECT_FORMAT("%c", "A", 1, 0x141);
  EXPECT_FORMAT("[%5c][%lc]", "[z][\xFF]", 6, 'z', -1);
  // "%p" is always "0x" and 8 digits: the low 32 bits of the address.
  EXPECT_FORMAT("%p", "0x00000000", 10, kNullPointer);
  EXPECT_FORMAT("%p", "0x00000012", 10,
                reinterpret_cast<void*>(std::uintptr_t{0xFFFFFFFF00000012ULL}));
  EXPECT_FORMAT("%20.3llp", "0xDEADBEEF", 10,
                reinterpret_cast<void*>(std::uintptr_t{0xDEADBEEFULL}));
  EXPECT_FORMAT("%-12p|%p", "0x00000001|0x00000002", 21, reinterpret_cast<void*>(std::uintptr_t{1}),
                reinterpret_cast<void*>(std::uintptr_t{2}));
}

// A 0 from "%c" is a NUL in the output: the result and every reader stop
// there, though formatting goes on behind it.
TEST(Format, NulFromCharacterEndsTheString) {
  const Output o = format_into(16, "x%cy%d", 0, 5);
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.text, "x");
  EXPECT_EQ(o.raw.substr(0, 5), std::string("x\0y5\0", 5));
  EXPECT_TRUE(o.guard_intact);
}

TEST(Format, Strings) {
  EXPECT_FORMAT("%.0s", "abc", 3, "abc");
  EXPECT_FORMAT("%.2s", "ab", 2, "abc");
  EXPECT_FORMAT("%.9s", "abc", 3, "abc");
  EXPECT_FORMAT("%2s", "abc", 3, "abc");
  EXPECT_FORMAT("%6.2s|", "    he|", 7, "hello");
  EXPECT_FORMAT("%3s|%s|", "   ||", 5, "", "");
  EXPECT_FORMAT("%lls|%Ls", "b|c", 3, "b", "c");
  // The precision bounds what is read: the characters need no NUL.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_FORMAT("%.3s|", "xyz|", 4, unterminated);
}

TEST(Format, WideStrings) {
  const wchar_t euro[] = {0x41, 0x20AC, 0x42, 0};
  const Output o = format_into(16, "%ws", euro);
  EXPECT_EQ(o.result, 3);
  EXPECT_EQ(o.text, "\x41\xAC\x42");
  EXPECT_FORMAT("%5.2ws|", "   A\xAC|", 6, euro);
  EXPECT_FORMAT("%lws",
                "A\xAC"
                "B",
                3, euro);
  // A null wide pointer is the narrow "[NULL]".
  const wchar_t* const no_text = nullptr;
  EXPECT_FORMAT("%ws|%.3ws|%8ws", "[NULL]|[NU|  [NULL]", 19, no_text, no_text, no_text);
  // A code whose low 8 bits are 0 becomes a NUL and ends the string.
  const wchar_t low_zero[] = {0x41, 0x100, 0x42, 0};
  EXPECT_FORMAT("a%wsb", "aA", 2, low_zero);
}

// Both float forms are consumed at their own size.  The integers are placed
// so that, on x86-64, the ones after the floats share the stack with them: a
// float read at the wrong size, or not read at all, moves them.
TEST(Format, FloatConversionsConsumeTheirArgument) {
  EXPECT_FORMAT("%d%d%d[%Lf]%d", "123[]4", 6, 1, 2, 3, 2.5L, 4);
  EXPECT_FORMAT("%d%d%d[%Lf%LE%LG]%d", "123[]4", 6, 1, 2, 3, 2.5L, LDBL_MAX, 1e-300L, 4);
  EXPECT_FORMAT("%d%d%d[%f%e%E%g%G%lf%f%f%f]%d", "123[]4", 6, 1, 2, 3, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0,
                7.0, 8.0, 9.0, 4);
  EXPECT_FORMAT("%f %Lf %d", "  7", 3, 1.5, 2.5L, 7);
}

// One string never carries the output past 512 bytes counted from `out`;
// numbers, literals and line feeds are not bounded by it.
TEST(Format, StringBudget) {
  const std::string dots508(508, '.');
  const std::string dots512(512, '.');
  EXPECT_FORMAT((dots508 + "%10s").c_str(), dots508 + "abcd", 512, "abcdef");
  EXPECT_FORMAT((std::string(505, '.') + "%10s").c_str(), std::string(505, '.') + "     ab", 512,
                "ab");
  EXPECT_FORMAT((std::string(510, '.') + "%5s").c_str(), std::string(510, '.') + "  ", 512, "");
  EXPECT_FORMAT((dots512 + "[%10s]").c_str(), dots512 + "[]", 514, "abc");
  EXPECT_FORMAT((std::string(600, '.') + "%s%4s").c_str(), std::string(600, '.'), 600, "abc", "d");
  EXPECT_FORMAT((dots512 + "%s%d\n%x").c_str(), dots512 + "12345\r\nABCDEF", 525, "abc", 12345,
                0xABCDEFU);
  // The budget goes on from one conversion to the next.
  EXPECT_FORMAT("%300s%300s", std::string(299, ' ') + "a" + std::string(211, ' ') + "b", 512, "a",
                "b");
  const std::string long_text(900, 'q');
  EXPECT_FORMAT("%s", std::string(512, 'q'), 512, long_text.c_str());
  EXPECT_FORMAT("%.600s", std::string(512, 'q'), 512, long_text.c_str());
  EXPECT_FORMAT("ab%1000s", "ab" + std::string(510, ' '), 512, "");
  // A NUL from "%c" ends the result but not the byte count.
  const Output o = format_into(kRoomy, (std::string(500, '.') + "%c%20s").c_str(), 0, "xyz");
  EXPECT_EQ(o.result, 500);
  EXPECT_EQ(o.raw.substr(500, 13), std::string(1, '\0') + std::string(8, ' ') + "xyz" + '\0');
}

// As the trace calls use it: the budget counts from where the call starts
// writing, not from the head in front of it.
TEST(Format, BudgetCountsFromTheOutputPassed) {
  std::vector<char> message(1024 + kGuard, kCanary);
  const std::string long_text(900, 'q');
  EXPECT_EQ(trace_shaped(message.data(), "%s", long_text.c_str()), 512);
  EXPECT_EQ(std::string(message.data() + 8), std::string(512, 'q'));

  // Numbers past the budget stop only at the 1,016 bytes given.
  const std::string filler(1000, '.');
  EXPECT_EQ(trace_shaped(message.data(), (filler + "%lu%lu").c_str(), ULONG_MAX, ULONG_MAX), 1015);
  EXPECT_EQ(std::string(message.data() + 8), filler + "184467440737095");
  EXPECT_EQ(message[1023], '\0');
  for (std::size_t i = 1024; i < message.size(); ++i) ASSERT_EQ(message[i], kCanary) << i;
}

// Whatever the format, a capacity of `cap` leaves the first cap - 1 bytes of
// the full text, terminated, and writes nothing past it.
TEST(Format, CapacityKeepsAPrefix) {
  struct Case {
    const char* name;
    Output (*run)(std::size_t cap);
  };
  const Case cases[] = {
      {"long decimal",
       [](std::size_t c) { return format_into(c, "%lu|%lld", ULONG_MAX, LLONG_MIN); }},
      {"fetch head",
       [](std::size_t c) {
         return format_into(c, "0000000000.000000 %08lX:%08lX ", 4660L, 4661L);
       }},
      {"hex", [](std::size_t c) { return format_into(c, "%16llX%8x", 0x1ULL, 0xABCU); }},
      {"pointer", [](std::size_t c) { return format_into(c, "<%p>", kNullPointer); }},
      {"line feeds", [](std::size_t c) { return format_into(c, "a\nb\n\nc", 0); }},
      {"padded strings",
       [](std::size_t c) { return format_into(c, "%12s|%.3s|%s", "abc", "defgh", kNullText); }},
      {"wide string",
       [](std::size_t c) {
         static const wchar_t w[] = {0x61, 0x62, 0x63, 0};
         return format_into(c, "%6ws.", w);
       }},
      {"unknown and float", [](std::size_t c) { return format_into(c, "%q%f%5%%d%q", 1.0, 42); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Output full = k.run(kRoomy);
    ASSERT_GT(full.text.size(), 4u);
    for (std::size_t cap = 1; cap <= full.text.size() + 2; ++cap) {
      SCOPED_TRACE(cap);
      const Output o = k.run(cap);
      const std::size_t kept = std::min(full.text.size(), cap - 1);
      EXPECT_TRUE(o.guard_intact);
      EXPECT_EQ(o.text, full.text.substr(0, kept));
      EXPECT_EQ(o.result, static_cast<int>(kept));
    }
  }
}

TEST(Format, CapacityOfOneAndExactFit) {
  EXPECT_FORMAT_CAP(1, "%lu abc %s", "", 0, ULONG_MAX, "def");
  EXPECT_FORMAT_CAP(1, "", "", 0);
  EXPECT_FORMAT_CAP(11, "%lu", "1702900000", 10, 1702900000UL);
  EXPECT_FORMAT_CAP(10, "%lu", "170290000", 9, 1702900000UL);
  EXPECT_FORMAT_CAP(3, "a\nb", "a\r", 2);
  // The fetch's scratch area for the seconds.
  EXPECT_FORMAT_CAP(21, "%lu", "18446744073709551615", 20, ULONG_MAX);
}

// ---- against the C library ------------------------------------------------------

// A value from a mix that reaches the extremes and every digit count.
std::uint64_t next_value(std::mt19937_64& rng) {
  const std::uint64_t bits = rng();
  switch (bits % 4) {
    case 0: return rng();                                               // any 64 bits
    case 1: return rng() >> (rng() % 64);                               // any magnitude
    case 2: return (rng() % 2 ? ~std::uint64_t{0} : 0) ^ (rng() % 16);  // near 0, -1
    default: return std::uint64_t{1} << (rng() % 64);                   // powers of two
  }
}

std::string mine(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  const int n = myvsprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(buf));
  return buf;
}

[[gnu::format(printf, 1, 2)]] std::string theirs(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

constexpr int kRounds = 3000;

TEST(FormatAgainstSnprintf, Decimal) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < kRounds; ++i) {
    const std::uint64_t v = next_value(rng);
    const int si = static_cast<int>(static_cast<std::uint32_t>(v));
    const unsigned ui = static_cast<unsigned>(v);
    const long sl = static_cast<long>(v);
    const unsigned long ul = static_cast<unsigned long>(v);
    const long long sll = static_cast<long long>(v);
    const unsigned long long ull = v;
    SCOPED_TRACE(v);
    ASSERT_EQ(mine("%d", si), theirs("%d", si));
    ASSERT_EQ(mine("%i", si), theirs("%i", si));
    ASSERT_EQ(mine("%u", ui), theirs("%u", ui));
    ASSERT_EQ(mine("%ld", sl), theirs("%ld", sl));
    ASSERT_EQ(mine("%lu", ul), theirs("%lu", ul));
    ASSERT_EQ(mine("%lld", sll), theirs("%lld", sll));
    ASSERT_EQ(mine("%llu", ull), theirs("%llu", ull));
    // Mixed sizes in one format: each conversion takes its own type.
    ASSERT_EQ(mine("%d %lu %u %lld %i", si, ul, ui, sll, ~si),
              theirs("%d %lu %u %lld %i", si, ul, ui, sll, ~si));
  }
}

// "%" WIDTH CONVERSION, built by appending: g++ 12 at -O3 warns falsely
// (-Wrestrict) about the copy inside "%" + std::string.
std::string width_spec(int width, const char* conversion) {
  std::string spec(1, '%');
  spec += std::to_string(width);
  spec += conversion;
  return spec;
}

TEST(FormatAgainstSnprintf, HexAndPointer) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < kRounds; ++i) {
    const std::uint64_t v = next_value(rng);
    const unsigned u = static_cast<unsigned>(v);
    const int w8 = static_cast<int>(1 + rng() % 8);
    const int w16 = static_cast<int>(rng() % 17);
    SCOPED_TRACE(v);
    const std::string x = width_spec(w8, "x");
    const std::string X = width_spec(w8, "X");
    const std::string llX = width_spec(w16, "llX");
    ASSERT_EQ(mine(x.c_str(), u), theirs("%0*X", w8, u));
    ASSERT_EQ(mine(X.c_str(), u), theirs("%0*X", w8, u));
    ASSERT_EQ(mine(llX.c_str(), v), theirs("%0*llX", w16, static_cast<unsigned long long>(v)));
    ASSERT_EQ(mine("%lX", static_cast<unsigned long>(v)), theirs("%X", u));
    void* const p = reinterpret_cast<void*>(static_cast<std::uintptr_t>(v));
    ASSERT_EQ(mine("%p", p), theirs("0x%08X", u));
  }
}

TEST(FormatAgainstSnprintf, CharactersAndStrings) {
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<int> printable(0x20, 0x7E);
  for (int i = 0; i < kRounds; ++i) {
    const int c = static_cast<int>(rng());
    if ((c & 0xFF) != 0) {
      ASSERT_EQ(mine("<%c>", c), theirs("<%c>", c)) << c;
    }

    std::string s(rng() % 48, ' ');
    for (char& ch : s) ch = static_cast<char>(printable(rng));
    const int width = static_cast<int>(rng() % 64);
    const int precision = static_cast<int>(1 + rng() % 56);  // ".0" differs by design
    SCOPED_TRACE(s);
    ASSERT_EQ(mine("[%s]", s.c_str()), theirs("[%s]", s.c_str()));
    const std::string ws = "[%" + std::to_string(width) + "s]";
    ASSERT_EQ(mine(ws.c_str(), s.c_str()), theirs("[%*s]", width, s.c_str()));
    const std::string ps = "[%." + std::to_string(precision) + "s]";
    ASSERT_EQ(mine(ps.c_str(), s.c_str()), theirs("[%.*s]", precision, s.c_str()));
    const std::string wps = "[%" + std::to_string(width) + "." + std::to_string(precision) + "s]";
    ASSERT_EQ(mine(wps.c_str(), s.c_str()), theirs("[%*.*s]", width, precision, s.c_str()));
  }
}

// ---- argument consumption against the C library ---------------------------------

// Six ints and eight doubles fill the argument registers of x86-64, so that
// every argument after them is on the stack, where a conversion that takes
// the wrong size moves every later one.
#define QTR_PAD "%d%d%d%d%d%d%f%f%f%f%f%f%f%f"
#define QTR_PAD_ARGS 1, 2, 3, 4, 5, 6, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0

std::string mine_raw(const char* fmt, ...) {
  char buf[4096];
  va_list args;
  va_start(args, fmt);
  myvsprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// The C library for formats the compiler does not check here (the C
// library's own extensions, which this build's -Wpedantic refuses).
std::string libc_unchecked(const char* fmt, ...) {
  char buf[4096];
  va_list args;
  va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vsnprintf(buf, sizeof buf, fmt, args);
#pragma GCC diagnostic pop
  va_end(args);
  return buf;
}

// Both outputs show the two markers, in order: each conversion in front of a
// "%s" took exactly its own arguments.
::testing::AssertionResult same_consumption(const char* piece, const std::string& ours,
                                            const std::string& libc) {
  for (const std::string* out : {&libc, &ours}) {
    const std::size_t first = out->find("|<1>|");
    if (first == std::string::npos || out->find("|<2>|", first + 5) == std::string::npos)
      return ::testing::AssertionFailure()
             << "\"" << piece << "\": " << (out == &ours ? "ours" : "the C library's") << " \""
             << *out << "\" lacks a marker";
  }
  return ::testing::AssertionSuccess();
}

// The piece twice, each time followed by a marker string, through ours and
// through `libc`: `theirs` checks the whole format against the arguments at
// compile time, `libc_unchecked` does not.
#define EXPECT_CONSUMES_IN(libc, piece, ...)                                                      \
  EXPECT_TRUE(same_consumption(piece,                                                             \
                               mine_raw(QTR_PAD piece "|%s|" piece "|%s|", QTR_PAD_ARGS,          \
                                        __VA_ARGS__, "<1>", __VA_ARGS__, "<2>"),                  \
                               libc(QTR_PAD piece "|%s|" piece "|%s|", QTR_PAD_ARGS, __VA_ARGS__, \
                                    "<1>", __VA_ARGS__, "<2>")))
#define EXPECT_CONSUMES(piece, ...) EXPECT_CONSUMES_IN(theirs, piece, __VA_ARGS__)
#define EXPECT_CONSUMES_UNCHECKED(piece, ...) EXPECT_CONSUMES_IN(libc_unchecked, piece, __VA_ARGS__)

TEST(FormatAgainstSnprintf, EveryConversionTakesTheArgumentCTakes) {
  const wchar_t wide[] = {0x41, 0x42, 0};
  int count = 0;
  signed char count_hh = 0;
  short count_h = 0;
  long count_l = 0;
  long long count_ll = 0;
  std::intmax_t count_j = 0;
  std::make_signed_t<std::size_t> count_z = 0;
  std::ptrdiff_t count_t = 0;
  // Integers at every length, with flags, "*" and ".*".
  EXPECT_CONSUMES("%d", -7);
  EXPECT_CONSUMES("%i", 7);
  EXPECT_CONSUMES("%u", 7U);
  EXPECT_CONSUMES("%o", 7U);
  EXPECT_CONSUMES("%x", 7U);
  EXPECT_CONSUMES("%X", 7U);
  EXPECT_CONSUMES("%hhd", static_cast<signed char>(-7));
  EXPECT_CONSUMES("%hhu", static_cast<unsigned char>(7));
  EXPECT_CONSUMES("%hd", static_cast<short>(-7));
  EXPECT_CONSUMES("%hx", static_cast<unsigned short>(7));
  EXPECT_CONSUMES("%ld", -7L);
  EXPECT_CONSUMES("%lu", 7UL);
  EXPECT_CONSUMES("%lx", 7UL);
  EXPECT_CONSUMES("%lld", -7LL);
  EXPECT_CONSUMES("%llo", 7ULL);
  EXPECT_CONSUMES("%llX", 7ULL);
  EXPECT_CONSUMES("%jd", std::intmax_t{-7});
  EXPECT_CONSUMES("%ju", std::uintmax_t{7});
  EXPECT_CONSUMES("%zu", std::size_t{7});
  EXPECT_CONSUMES("%zx", std::size_t{7});
  EXPECT_CONSUMES("%td", std::ptrdiff_t{-7});
  EXPECT_CONSUMES("%-5d", 7);
  EXPECT_CONSUMES("%+d", 7);
  EXPECT_CONSUMES("% d", 7);
  EXPECT_CONSUMES("%#x", 7U);
  EXPECT_CONSUMES("%#o", 7U);
  EXPECT_CONSUMES("%08x", 7U);
  EXPECT_CONSUMES("%.3x", 7U);
  EXPECT_CONSUMES("%*d", 5, 7);
  EXPECT_CONSUMES("%-*x", -5, 7U);
  EXPECT_CONSUMES("%.*d", 3, 7);
  EXPECT_CONSUMES("%*.*lld", 5, 3, 7LL);
  EXPECT_CONSUMES("%+-*.*hd", 5, 3, static_cast<short>(7));
  // Characters, strings, pointers and counts.
  EXPECT_CONSUMES("%c", 'c');
  EXPECT_CONSUMES("%lc", static_cast<wint_t>(L'c'));
  EXPECT_CONSUMES("%s", "str");
  EXPECT_CONSUMES("%-8.2s", "str");
  EXPECT_CONSUMES("%*s", 6, "str");
  EXPECT_CONSUMES("%.*s", 2, "str");
  EXPECT_CONSUMES("%-*.*s", 6, 2, "str");
  EXPECT_CONSUMES("%ls", wide);
  EXPECT_CONSUMES("%5.1ls", wide);
  EXPECT_CONSUMES("%p", static_cast<void*>(&count));
  EXPECT_CONSUMES("%-20p", static_cast<void*>(&count));
  EXPECT_CONSUMES("%n", &count);
  EXPECT_CONSUMES("%hhn", &count_hh);
  EXPECT_CONSUMES("%hn", &count_h);
  EXPECT_CONSUMES("%ln", &count_l);
  EXPECT_CONSUMES("%lln", &count_ll);
  EXPECT_CONSUMES("%jn", &count_j);
  EXPECT_CONSUMES("%zn", &count_z);
  EXPECT_CONSUMES("%tn", &count_t);
  EXPECT_CONSUMES("%%%d", 7);
  // Floating point: a double, or with "L" a long double (16 bytes on the stack).
  EXPECT_CONSUMES("%f", 1.5);
  EXPECT_CONSUMES("%F", 1.5);
  EXPECT_CONSUMES("%e", 1.5);
  EXPECT_CONSUMES("%E", 1.5);
  EXPECT_CONSUMES("%g", 1.5);
  EXPECT_CONSUMES("%G", 1.5);
  EXPECT_CONSUMES("%a", 1.5);
  EXPECT_CONSUMES("%A", 1.5);
  EXPECT_CONSUMES("%lf", 1.5);
  EXPECT_CONSUMES("%+-*.*e", 9, 2, 1.5);
  EXPECT_CONSUMES("%Lf", 1.5L);
  EXPECT_CONSUMES("%LF", 1.5L);
  EXPECT_CONSUMES("%Le", 1.5L);
  EXPECT_CONSUMES("%#10.3Lg", 1.5L);
  EXPECT_CONSUMES("%La", 1.5L);
  // The C library's extensions: "q", "Z", the "'" and "I" flags, "%C", "%S",
  // "%m", "%Ld".
  EXPECT_CONSUMES_UNCHECKED("%qd", -7LL);
  EXPECT_CONSUMES_UNCHECKED("%qf", 1.5L);
  EXPECT_CONSUMES_UNCHECKED("%Zu", std::size_t{7});
  EXPECT_CONSUMES_UNCHECKED("%'d", 1234567);
  EXPECT_CONSUMES_UNCHECKED("%Id", 7);
  EXPECT_CONSUMES_UNCHECKED("%C", static_cast<wint_t>(L'c'));
  EXPECT_CONSUMES_UNCHECKED("%S", wide);
  EXPECT_CONSUMES_UNCHECKED("%m%d", 7);
  EXPECT_CONSUMES_UNCHECKED("%Ld", -7LL);
}

// Where both print the same by design, the text is the C library's too.
TEST(FormatAgainstSnprintf, ModifiedDecimalAgrees) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < kRounds; ++i) {
    const std::uint64_t v = next_value(rng);
    const int si = static_cast<int>(static_cast<std::uint32_t>(v));
    SCOPED_TRACE(v);
    ASSERT_EQ(mine("%hhd %hd %hhu %hu", si, si, si, si),
              theirs("%hhd %hd %hhu %hu", static_cast<signed char>(si), static_cast<short>(si),
                     static_cast<unsigned char>(si), static_cast<unsigned short>(si)));
    ASSERT_EQ(mine("%jd %zu %td %+d % d %+jd", v, v, v, si, si, v),
              theirs("%jd %zu %td %+d % d %+jd", static_cast<std::intmax_t>(v),
                     static_cast<std::size_t>(v), static_cast<std::ptrdiff_t>(v), si, si,
                     static_cast<std::intmax_t>(v)));
    ASSERT_EQ(mine("%o %lo %llo", si, v, v),
              theirs("%o %lo %llo", static_cast<unsigned>(si), static_cast<unsigned long>(v),
                     static_cast<unsigned long long>(v)));
    ASSERT_EQ(mine("%zX %16jx", v, v),
              theirs("%zX %016jX", static_cast<std::size_t>(v), static_cast<std::uintmax_t>(v)));
  }
}

// ---- the everyday path against the general path ----------------------------------
// myvsprintf handles literal runs and plain "%d", "%i", "%u", "%x", "%X",
// "%s", "%p" and "%c" on a path of its own; myvsprintf_general reads every
// conversion in full.  Both must leave the same bytes and the same result,
// at every capacity.

constexpr std::size_t kWords = 16;
using Words = std::array<std::uint64_t, kWords>;

// Every call passes the same sixteen words: each conversion used here takes
// the next one, as an int, an unsigned int, a long or a pointer.
int call_with(int (*formatter)(char*, std::size_t, const char*, va_list), char* out,
              std::size_t cap, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int n = formatter(out, cap, fmt, args);
  va_end(args);
  return n;
}

int format_words(int (*formatter)(char*, std::size_t, const char*, va_list), char* out,
                 std::size_t cap, const char* fmt, const Words& w) {
  return call_with(formatter, out, cap, fmt, w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8],
                   w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
}

// Both paths write the same bytes and nothing past their NUL: the whole
// area, and a guard past it, must read the same after each.
::testing::AssertionResult same_on_both_paths(const char* fmt, const Words& w, std::size_t cap) {
  std::vector<char> general(cap + kGuard, kCanary);
  std::vector<char> ours(cap + kGuard, kCanary);
  const int want = format_words(myvsprintf_general, general.data(), cap, fmt, w);
  const int got = format_words(myvsprintf, ours.data(), cap, fmt, w);
  if (got != want)
    return ::testing::AssertionFailure()
           << "format \"" << fmt << "\" cap " << cap << ": result " << got << ", general " << want;
  if (ours != general)
    return ::testing::AssertionFailure()
           << "format \"" << fmt << "\" cap " << cap << ": \"" << std::string(ours.data(), cap)
           << "\", general \"" << std::string(general.data(), cap) << "\"";
  return ::testing::AssertionSuccess();
}

// At every capacity from 1 to past the whole text.
::testing::AssertionResult same_at_every_capacity(const char* fmt, const Words& w) {
  std::vector<char> full(4096);
  const int n = format_words(myvsprintf_general, full.data(), full.size(), fmt, w);
  for (std::size_t cap = 1; cap <= static_cast<std::size_t>(n) + 24; ++cap) {
    const ::testing::AssertionResult r = same_on_both_paths(fmt, w, cap);
    if (!r) return r;
  }
  return same_on_both_paths(fmt, w, 1016);
}

std::uint64_t word(const char* s) { return reinterpret_cast<std::uintptr_t>(s); }

TEST(FormatPaths, EverydayFormatsAgreeWithTheGeneralPath) {
  const std::string host = "10.1.2.3";
  const std::string long_text(700, 'q');
  const std::string filler500(500, '.');
  const std::string filler(40, '-');
  struct Case {
    std::string fmt;
    Words w;
  };
  const auto neg = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
  const Case cases[] = {
      {" request %d took %d us from %s", {12345, 54321, word(host.c_str())}},
      {"%d%i%u%x%X%p%c%s",
       {neg(-7), 0x80000000u, 0xFFFFFFFFu, 0, 0xABCDEF12u, 0x1234ABCDEF, 'z', word("")}},
      {"%d|%d|%d|%d", {neg(INT_MIN), static_cast<std::uint32_t>(INT_MAX), 0, neg(-1)}},
      // Only the low 32 bits of the word are the int: the rest is not looked at.
      {"%d %u %x %c", {0xFFFFFFFF00000005u, 0x1234567800000006u, 0xAB0000000Fu, 0x1241}},
      {"%s|%s|%s", {0, word(long_text.c_str()), word("tail")}},
      {filler500 + "%s|%s", {word("abcdefghijklmnopqrstuvwxyz"), word("more")}},
      {std::string(511, '.') + "%s%d%s", {word("ab"), 42, word("cd")}},
      {"x%cy%sz%c", {0, word("after the NUL"), 'q'}},
      {"a\nb\n\n%d\n", {7}},
      {filler + "%%" + filler + "%5%%q%-5d%d" + filler, {3, 4}},
      {"%ld %lu %lx %5s %.2s %08x %llu",
       {neg(-5), 5, 0x123456789, word("ab"), word("abc"), 31, ~std::uint64_t{0}}},
      {"\xE9\xFF\x80 %d %", {1}},
      {"%Fp %wq %hd %zd %1$d", {0, 2, 3}},
      {"", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fmt);
    EXPECT_TRUE(same_at_every_capacity(k.fmt.c_str(), k.w));
  }
}

// Formats made of random pieces: literal runs of every length around the
// sixteen-byte blocks they are scanned in, line feeds, bytes above 0x7F,
// everyday and other conversions side by side, strings of every length and
// null ones, NULs from "%c", and the string budget reached part of the way.
TEST(FormatPaths, GeneratedFormatsAgreeWithTheGeneralPath) {
  std::mt19937_64 rng(0x5EED);
  std::vector<std::string> strings;
  for (const int len : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 100, 511, 512, 600})
    strings.emplace_back(static_cast<std::size_t>(len), static_cast<char>('a' + len % 26));
  // Conversions that each take one word, and pieces that take none whatever
  // follows them.
  static const char* const kTaking[] = {"%d",  "%i",  "%u",  "%x",  "%X",   "%p",   "%c",
                                        "%s",  "%ld", "%lu", "%lx", "%5s",  "%.3s", "%-4s",
                                        "%8x", "%+d", "%hd", "%zu", "%llx", "%03d"};
  static const char* const kTakingNone[] = {"%%", "%5%", "%hq", "%k", "%!", "\n", "%m"};
  for (int round = 0; round < 4000; ++round) {
    std::string fmt;
    Words w{};
    std::size_t used = 0;
    while (used < kWords && fmt.size() < 900) {
      const std::uint64_t pick = rng() % 10;
      if (pick < 4) {  // a literal run
        std::string run(rng() % 40, ' ');
        for (char& c : run) {
          c = static_cast<char>(0x20 + rng() % 0xE0);
          if (c == '%') c = '#';
          if (rng() % 25 == 0) c = '\n';
        }
        fmt += run;
      } else if (pick < 5) {
        fmt += kTakingNone[rng() % std::size(kTakingNone)];
      } else {
        const std::string piece = kTaking[rng() % std::size(kTaking)];
        fmt += piece;
        const bool string = piece.back() == 's';
        if (string)
          w[used++] = rng() % 8 == 0 ? 0 : word(strings[rng() % strings.size()].c_str());
        else
          w[used++] = rng() % 6 == 0 ? rng() % 3 : rng() >> (rng() % 64);
      }
    }
    if (rng() % 8 == 0) fmt += "%";  // ends inside a conversion
    const std::size_t cap = 1 + rng() % 1100;
    ASSERT_TRUE(same_on_both_paths(fmt.c_str(), w, cap)) << "round " << round;
    ASSERT_TRUE(same_on_both_paths(fmt.c_str(), w, 1016)) << "round " << round;
  }
}

// The runs and strings are scanned sixteen bytes at a time, never into a page
// the text does not reach: a format and a string that end right before an
// unmapped page are read without a fault, at every distance from it.
TEST(FormatPaths, TextsEndingBeforeAnUnmappedPageAreReadSafely) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* area =
      ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* const first = static_cast<char*>(area);
  ASSERT_EQ(::mprotect(first + page, page, PROT_NONE), 0);
  char* const text_end = first + page;  // one past the last readable byte
  const std::string fmt_text = "run of literal bytes %s, and one more %d";
  for (std::size_t tail = 0; tail <= 40; ++tail) {
    SCOPED_TRACE(tail);
    // The string "xyz..." of `tail` letters and its NUL end at the page's end.
    char* const str = text_end - tail - 1;
    std::memset(str, 'x', tail);
    str[tail] = '\0';
    // The format's first bytes up to its NUL end there too, from `tail` on.
    const std::string f = fmt_text.substr(0, std::min(tail, fmt_text.size()));
    char* const fmt = first + page / 2 - f.size() - 1;
    std::memcpy(fmt, f.c_str(), f.size() + 1);
    char out[1024];
    EXPECT_EQ(mysprintf(out, sizeof out, "<%s>", str), static_cast<int>(tail + 2));
    std::string shown(tail + 2, 'x');
    shown.front() = '<';
    shown.back() = '>';
    EXPECT_EQ(std::string(out), shown);
    // The whole format at the end of the page.
    char* const at_end = text_end - f.size() - 1;
    std::memmove(at_end, fmt, f.size() + 1);
    const int n = mysprintf(out, sizeof out, at_end, "s", 1);
    char want[1024];
    const int m = call_with(myvsprintf_general, want, sizeof want, at_end, "s", 1);
    EXPECT_EQ(n, m);
    EXPECT_EQ(std::string(out), std::string(want));
  }
  ::munmap(area, 2 * page);
}

// Formats and strings on the heap, each in an allocation of exactly its own
// size, at every length around the blocks they are scanned in.  The next test
// runs this one under a memory checker, which reports any read outside them.
TEST(FormatPaths, HeapTextsOfEveryLength) {
  for (std::size_t len = 0; len <= 40; ++len) {
    SCOPED_TRACE(len);
    const auto str = std::make_unique<char[]>(len + 1);
    std::memset(str.get(), 's', len);
    str[len] = '\0';
    const auto fmt = std::make_unique<char[]>(len + 3);
    std::memset(fmt.get(), 'f', len);
    std::memcpy(fmt.get() + len, "%s", 3);
    char out[128];
    ASSERT_EQ(mysprintf(out, sizeof out, fmt.get(), str.get()), static_cast<int>(2 * len));
    EXPECT_EQ(std::string(out), std::string(len, 'f') + std::string(len, 's'));
  }
}

// The test above under valgrind's memcheck, where it is installed: the host
// program's own memory checker must see no read of the formatter past a
// string or format on the heap (a 16-byte load that stays inside its page may
// still reach past the allocation, and memcheck reports it).
TEST(FormatPaths, MemoryCheckerSeesNoReadOutsideTheTexts) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memcheck does not run sanitized programs";
#else
  const char* const valgrind = "/usr/bin/valgrind";
  if (::access(valgrind, X_OK) != 0) GTEST_SKIP() << "no " << valgrind;
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(valgrind, valgrind, "-q", "--error-exitcode=99", "--leak-check=no", self,
            "--gtest_filter=FormatPaths.HeapTextsOfEveryLength", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "memcheck found errors (99) or the test failed";
#endif
}

// Every 32-bit decimal is written by one multiplication per pair of digits:
// the values where a digit count begins or ends, and where a pair's fraction
// comes closest to its neighbours, all as the C library writes them.
TEST(FormatPaths, DecimalDigitsAtEveryBoundary) {
  std::vector<std::uint32_t> values = {0, 1, 9, 10, 99, 100, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  for (std::uint64_t p = 10; p <= 1000000000; p *= 10)
    for (std::uint64_t k = 1; k <= 9; ++k)
      for (const std::int64_t d : {-1, 0, 1})
        if (k * p + static_cast<std::uint64_t>(d) <= 0xFFFFFFFF)
          values.push_back(static_cast<std::uint32_t>(k * p + static_cast<std::uint64_t>(d)));
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i)
    values.push_back(static_cast<std::uint32_t>(rng() >> (rng() % 32)));
  // And a value every 65,537 through the whole range, at a different place in
  // each span of 65,536.
  for (std::uint64_t v = 7; v <= 0xFFFFFFFF; v += 65537)
    values.push_back(static_cast<std::uint32_t>(v));
  for (const std::uint32_t v : values) {
    SCOPED_TRACE(v);
    ASSERT_EQ(mine("%u|%d|%i", v, static_cast<int>(v), static_cast<int>(v)),
              theirs("%u|%d|%i", v, static_cast<int>(v), static_cast<int>(v)));
  }
}

// The format's length comes back beside the result, wherever the format ends.
TEST(FormatPaths, MeasuredVariantReportsTheFormatLength) {
  const auto measured = [](const char* fmt, ...) {
    char out[64];
    va_list args;
    va_start(args, fmt);
    const quavtrac::Formatted r = myvsprintf_measured(out, sizeof out, fmt, args);
    va_end(args);
    EXPECT_EQ(r.length, static_cast<int>(std::strlen(out)));
    return r.format_length;
  };
  for (const char* fmt : {"", "abc", "a%s", "a%", "a%12.3l", "%s and %s", "x\ny"})
    EXPECT_EQ(measured(fmt, "s", "s"), std::strlen(fmt)) << fmt;
  const std::string long_fmt(3000, 'L');  // far more than the output holds
  EXPECT_EQ(measured(long_fmt.c_str()), long_fmt.size());
  char tiny[1];
  va_list none{};
  EXPECT_EQ(myvsprintf_measured(tiny, 0, "abc", none).format_length, 3u);
}

}  // namespace
