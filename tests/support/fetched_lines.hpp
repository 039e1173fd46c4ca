// The lines a fetch call returns: "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT "
// (seconds, microseconds, pid and tid in hexadecimal), then the text, then a
// NUL; packed from the start of the buffer, an empty line after the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qtr_test {

// The length of a fetched line's head, and where its pid and tid stand.
inline constexpr std::size_t kFetchedHead = 36;
inline constexpr std::size_t kFetchedPidAt = 18;
inline constexpr std::size_t kFetchedTidAt = 27;

// The lines at the start of buf[0, size), up to the first empty one.  A last
// line that runs to the end of the buffer without its NUL is kept as it is.
inline std::vector<std::string> fetched_lines(const char* buf, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < size && buf[at] != '\0';) {
    const std::size_t len = ::strnlen(buf + at, size - at);
    out.emplace_back(buf + at, len);
    at += len + 1;
  }
  return out;
}

// True when `line` is at least as long as the head.
inline bool has_head(std::string_view line) { return line.size() >= kFetchedHead; }

// The text after the head; the whole line when it is shorter than a head.
inline std::string_view fetched_text(std::string_view line) {
  return has_head(line) ? line.substr(kFetchedHead) : line;
}

// The texts of the lines at the start of buf[0, size) (see fetched_lines).
inline std::vector<std::string> fetched_texts(const char* buf, std::size_t size) {
  std::vector<std::string> out;
  for (const std::string& line : fetched_lines(buf, size)) out.emplace_back(fetched_text(line));
  return out;
}

// The pid of a line with a head, read from its 8 hexadecimal digits.
inline std::uint32_t fetched_pid(std::string_view line) {
  std::uint32_t v = 0;
  for (char c : line.substr(kFetchedPidAt, 8))
    v = v * 16u + static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c & ~0x20) - 'A' + 10);
  return v;
}

}  // namespace qtr_test
