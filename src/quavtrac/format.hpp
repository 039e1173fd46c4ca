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

}  // namespace quavtrac
