// The library's printf-like formatter.  Everything here has hidden visibility.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace quavtrac {

// Writes at most `cap` bytes to `out` (cap >= 1), always NUL-terminated, and
// returns the length of the string left in `out`.  Strings are limited by a
// budget of 512 bytes counted from `out`.
int myvsprintf(char* out, std::size_t cap, const char* fmt, va_list args) noexcept;
int mysprintf(char* out, std::size_t cap, const char* fmt, ...) noexcept;

// What myvsprintf_measured reports: myvsprintf's result, and the length of
// the format it read (the bytes before its NUL), found on the way at no cost.
struct Formatted {
  int length;
  std::size_t format_length;
};
Formatted myvsprintf_measured(char* out, std::size_t cap, const char* fmt, va_list args) noexcept;

// The same output as myvsprintf by another path: each literal run found and
// then copied, each conversion read in full.  Kept to check
// the everyday path against.
int myvsprintf_general(char* out, std::size_t cap, const char* fmt, va_list args) noexcept;

}  // namespace quavtrac
