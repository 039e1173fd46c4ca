// Fuzz target for the message formatter: arbitrary format bytes with an
// argument stream built to match them, into an output of arbitrary capacity.
// The output is allocated at exactly that capacity, so AddressSanitizer sees
// any byte written past it; the target itself checks that the output is
// terminated inside the capacity and that the result is the length before its
// first NUL.
//
// Input:
//   2 bytes   capacity - 1 (little end first), taken modulo kMaxCapacity
//   2 bytes   format length, taken modulo kMaxFormat
//   n bytes   the format (a NUL inside ends it early, as it would a caller's)
//   rest      the argument stream, read in the order the format consumes it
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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "internal.hpp"

#if !defined(__x86_64__)
#error "format_fuzzer passes its arguments by the x86-64 calling convention"
#endif

namespace {

constexpr std::size_t kMaxCapacity = 2048;
constexpr std::size_t kMaxFormat = 1536;
constexpr std::size_t kWords = 16;
constexpr std::size_t kDoubles = 8;

// Takes the input apart from the front; past its end every read yields zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  std::uint8_t byte() {
    if (left_ == 0) return 0;
    --left_;
    return *p_++;
  }
  std::uint16_t u16() {
    const std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  std::uint64_t u64() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::size_t take(std::uint8_t* out, std::size_t n) {
    if (n > left_) n = left_;
    std::memcpy(out, p_, n);
    p_ += n;
    left_ -= n;
    return n;
  }

 private:
  const std::uint8_t* p_;
  std::size_t left_;
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::size_t cap = 1 + in.u16() % kMaxCapacity;
  const std::size_t fmt_len = in.u16() % kMaxFormat;

  std::vector<char> fmt(fmt_len + 1, '\0');
  in.take(reinterpret_cast<std::uint8_t*>(fmt.data()), fmt_len);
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
        const std::uint8_t len = in.byte();
        if (len == 0xFF) {  // the null pointer
          words[w++] = 0;
          break;
        }
        auto s = std::make_unique<char[]>(len + 1u);
        in.take(reinterpret_cast<std::uint8_t*>(s.get()), len);
        s[len] = '\0';
        words[w++] = reinterpret_cast<std::uintptr_t>(s.get());
        narrow.push_back(std::move(s));
        break;
      }
      case Takes::WideString: {
        const std::uint8_t len = in.byte();
        if (len == 0xFF) {
          words[w++] = 0;
          break;
        }
        auto s = std::make_unique<wchar_t[]>(len + 1u);
        for (std::size_t i = 0; i < len; ++i)
          s[i] = static_cast<wchar_t>(in.u16() | (in.byte() << 16));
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

  // Exactly `cap` bytes, so that one byte more is an overrun ASan reports.
  std::unique_ptr<char[]> out(new char[cap]);
  std::memset(out.get(), 0x5A, cap);
  const int n = quavtrac::mysprintf(
      out.get(), cap, fmt.data(), words[0], words[1], words[2], words[3], words[4], words[5],
      words[6], words[7], words[8], words[9], words[10], words[11], words[12], words[13],
      words[14], words[15], doubles[0], doubles[1], doubles[2], doubles[3], doubles[4],
      doubles[5], doubles[6], doubles[7]);

  const void* nul = std::memchr(out.get(), '\0', cap);
  if (nul == nullptr) std::abort();  // not terminated inside the capacity
  const std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nul) - out.get());
  if (n < 0 || static_cast<std::size_t>(n) != len) std::abort();
  return 0;
}
