/*
 * Turns a drained record into the form the log sinks share and decides which syslog priority it
 * gets. A record's text is split by position into tag, class letter and message, as views that
 * stay usable only while the record lives unchanged. A priority is looked up by component first
 * and by class letter after that, in a map that starts from defaults and is overridden by a
 * comma-separated specification. The UTF-8 check walks a text one sequence at a time and stops at
 * the first invalid one.
 */
#include "ship.hpp"

#include <algorithm>
#include <cctype>

#include "commands.hpp"
#include "region.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

// The index of a name is its syslog number, so the order must not change.
constexpr const char* kLevelNames[8] = {"emerg",   "alert",  "crit", "err",
                                        "warning", "notice", "info", "debug"};

// Matching is case-sensitive, and -1 means no level: "3", "err" and "error" all give 3, while "8"
// and "07" give -1.
int parse_level(const std::string& word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '7') return word[0] - '0';
  for (int i = 0; i < 8; ++i)
    if (word == kLevelNames[i]) return i;
  if (word == "error") return 3;
  if (word == "warn") return 4;
  return -1;
}

}  // namespace

// Every caller gets the same mutable object, built with its defaults on the first call.
ShipOptions& ship_options() {
  static ShipOptions o;
  return o;
}

void refuse_output_file(const DrainOptions& o, const char* sink) {
  if (!o.file.empty())
    throw Error(kExitUsage, std::string("--to ") + sink + " writes no file: leave out -o");
}

ShipEntry ship_entry(const Record& r) {
  ShipEntry s;
  s.sec = r.sec;
  s.usec = r.usec;
  s.pid = r.pid;
  s.tid = r.tid;
  s.process = r.process;
  s.host = r.host;
  const std::string_view text = r.text;
  std::string_view tag = text.substr(0, std::min<std::size_t>(7, text.size()));
  while (!tag.empty() && tag.back() == ' ') tag.remove_suffix(1);
  s.component = tag;
  if (text.size() > 7) {
    s.cls = text[7];
    s.message = text.substr(8);
    if (!s.message.empty() && s.message.front() == ':') s.message.remove_prefix(1);
    // "ABC    F: req 5" is written with a blank after the head; the message is "req 5".
    if (!s.message.empty() && s.message.front() == ' ') s.message.remove_prefix(1);
  }
  return s;
}

std::int64_t stamp_us(const ShipEntry& e) {
  std::int64_t us = 0;
  if (e.sec < 0 || e.usec < 0 || e.usec >= 1'000'000) return 0;
  if (__builtin_mul_overflow(e.sec, std::int64_t{1'000'000}, &us)) return 0;
  return us + e.usec;
}

int PriorityMap::of(char cls) const {
  const int c = quavtrac::class_index(static_cast<unsigned char>(cls));
  return c < 0 ? other : level[c];
}

// A component entry wins over the class: with the defaults, HEAPI__ with class F gives 7, not 3.
int PriorityMap::of(std::string_view component, char cls) const {
  for (const auto& [name, lvl] : components)
    if (name == component) return lvl;
  return of(cls);
}

// An empty specification leaves the defaults and one trailing comma is accepted, but an empty item
// before a comma is refused.
PriorityMap parse_priority_map(const std::string& spec) {
  PriorityMap m;
  std::size_t start = 0;
  while (start < spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string::npos) comma = spec.size();
    const std::string item = spec.substr(start, comma - start);
    const auto eq = item.find('=');
    std::string key = item.substr(0, eq == std::string::npos ? 0 : eq);
    const int level = eq == std::string::npos ? -1 : parse_level(item.substr(eq + 1));
    // The class is judged before blanks are trimmed, and in either case: "f" counts as F, but "F "
    // is no class and is refused.
    const int c = key.size() == 1 ? quavtrac::class_index(static_cast<unsigned char>(
                                        std::toupper(static_cast<unsigned char>(key[0]))))
                                  : -1;
    while (key.size() > 1 && key.back() == ' ') key.pop_back();
    const bool component =
        key.size() >= 2 && key.size() <= 7 &&
        std::all_of(key.begin(), key.end(), [](char ch) { return ch > ' ' && ch < 0x7F; });
    if (level < 0 || (c < 0 && key != "*" && !component))
      throw Error(kExitUsage, "\"" + item +
                                  "\" is not CLASS=LEVEL or COMPONENT=LEVEL (a class T, F, D, L "
                                  "or *, or a component tag of 2 to 7 characters; a syslog level "
                                  "name or 0 to 7)");
    if (component) {
      // A name is kept once, so a repeated key overwrites the earlier level, and "HEAPI__=err"
      // replaces the default 7 with 3.
      auto at = std::find_if(m.components.begin(), m.components.end(),
                             [&](const auto& p) { return p.first == key; });
      if (at == m.components.end()) at = m.components.insert(m.components.end(), {key, level});
      at->second = level;
    } else {
      (c < 0 ? m.other : m.level[c]) = level;
    }
    start = comma + 1;
  }
  return m;
}

// The caller must pass `at` below s.size(), since the first byte is read unchecked. For E2 82 AC,
// the lead byte gives n = 2 and cp = 2, the two continuation bytes make it 0x20AC, and the result
// is 3.
std::size_t utf8_sequence(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  const std::size_t left = s.size() - at;
  const unsigned c = p[0];
  if (c < 0x80) return 1;
  std::size_t n = 0;
  unsigned cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
  // the view.
  if (left <= n) return 0;
  for (std::size_t i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Two-byte forms need no range check, because a lead byte from C2 up already yields at least
  // 0x80.
  if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n + 1;
}

bool is_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t n = utf8_sequence(s, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

}  // namespace qtool
