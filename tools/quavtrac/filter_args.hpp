// The filter options of show, follow, drain, export and the post-mortem
// readers, as one set of CLI11 options: what they set, and the filter made
// of it.  The options themselves are added by command_line.cpp, one of the
// two sources that include CLI11.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "output.hpp"
#include "tool.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace qtool {

// A process or thread id as the tool's own output shows it, or as a person
// types it: exactly 8 hexadecimal digits is the form of the text output
// ("00006738" is 0x6738, 26424), "0x" starts a hexadecimal id ("0x6738"), and
// anything else is decimal ("26424", leading zeros allowed).  A decimal id
// never has 8 digits (the kernel's pid_max is at most 4,194,304), so the rule
// is never ambiguous.  Empty optional for anything else or an id past
// 0x7FFFFFFF.
[[nodiscard]] inline std::optional<std::int64_t> parse_id_text(const std::string& text) {
  const auto hex_digit = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string digits = text;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.erase(0, 2);
    base = 16;
  } else if (digits.size() == 8 && std::all_of(digits.begin(), digits.end(), hex_digit)) {
    base = 16;
  }
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : digits) {
    if (base == 10 ? (c < '0' || c > '9') : !hex_digit(c)) return std::nullopt;
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * base + d;
  }
  if (v > 0x7FFFFFFF) return std::nullopt;
  return v;
}

// Rewrites an id option's text into decimal for its conversion (CLI11 would
// read a leading 0 as octal); `zero` is accepted when it means "any".
[[nodiscard]] CLI::Validator id_form(bool zero_ok = false);

struct FilterArgs {
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::string component;
  std::string classes;
  std::string grep;
  std::string since;
  std::string until;

  void add(CLI::App* app);  // command_line.cpp

  [[nodiscard]] Filter filter() const {
    Filter f;
    if (pid != 0) f.pid = pid;
    if (tid != 0) f.tid = tid;
    if (component.size() > 7)
      throw Error(kExitUsage, "--component: \"" + component +
                                  "\" is longer than the 7 characters of a component tag");
    f.component = component;
    if (!classes.empty()) f.classes = parse_class_list(classes);
    if (!grep.empty()) f.grep = compile_grep(grep);
    const std::int64_t now = now_us();
    if (!since.empty()) f.since_us = parse_time_arg(since, now);
    if (!until.empty()) f.until_us = parse_time_arg(until, now);
    if (f.since_us && f.until_us && *f.since_us > *f.until_us)
      throw Error(kExitUsage,
                  "--since " + since + " is later than --until " + until + ": no entry can match");
    return f;
  }
};

}  // namespace qtool
