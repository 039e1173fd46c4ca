// The forms of an entry: text, JSON and the journal export format, and the
// loss lines between entries.
#include "output.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "fetch.hpp"
#include "registry.hpp"
#include "segment.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

// Doubles the backslash and escapes control bytes and DEL, so an entry stays on one line and
// unescape_text gives back the exact bytes. Bytes from 0x80 up pass unchanged, which keeps UTF-8
// readable. Byte 0x1B becomes the four characters \x1b.
std::string escape_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(text.size());
  for (const char ch : text) {
    // Where char is signed, a byte from 0x80 up would be negative, fail the 0x20 test and index
    // kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F && c != '\\') {
      s += ch;
      continue;
    }
    s += '\\';
    switch (c) {
      case '\\': s += '\\'; break;
      case '\n': s += 'n'; break;
      case '\t': s += 't'; break;
      case '\r': s += 'r'; break;
      default:
        s += 'x';
        s += kHex[c >> 4];
        s += kHex[c & 0x0F];
    }
  }
  return s;
}

// Reverses escape_text in one pass from left to right, so what an escape yields is not read again:
// two backslashes and an n give one backslash and an n. Unknown or incomplete escapes are kept as
// they stand, not rejected.
std::string unescape_text(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      s += text[i];
      continue;
    }
    const char n = text[i + 1];
    if (n == '\\' || n == 'n' || n == 't' || n == 'r') {
      s += n == '\\' ? '\\' : n == 'n' ? '\n' : n == 't' ? '\t' : '\r';
      ++i;
    } else if (n == 'x' && i + 3 < text.size() && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      // For \x1b this is 1 * 16 + 11 = 27.
      s += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      i += 3;
    } else {
      // Keeps just the backslash; the next round copies the character after it.
      s += text[i];
    }
  }
  return s;
}

namespace {

// Strict check: overlong forms, surrogates, values above 0x10FFFF and sequences cut short all
// fail. An empty text passes.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could start only overlong forms of ASCII, so two-byte sequences need no
    // minimum check below.
    if (c >= 0xC2 && c <= 0xDF)
      n = 1, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      n = 2, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      n = 3, cp = c & 0x07;
    else
      return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // These need the whole value: E0 80 80 decodes to 0, below 0x800; ED A0 80 to the surrogate
    // 0xD800; F4 90 80 80 to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string to_hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// The head of the fetched line of a record, built by the library itself.
std::string fetched_head(const Record& r) {
  quavtrac::byte_t entry[quavtrac::entry::kOverhead] = {};
  quavtrac::entry::Length::set(entry, static_cast<std::uint16_t>(quavtrac::entry::kOverhead));
  quavtrac::entry::Pid::set(entry, r.pid);
  quavtrac::entry::Tid::set(entry, r.tid);
  quavtrac::entry::Sec::set(entry, r.sec);
  quavtrac::entry::Usec::set(entry, r.usec);
  const EntryView e{0, static_cast<std::uint16_t>(quavtrac::entry::kOverhead), entry};
  char line[quavtrac::kLineHeadSize + 1];
  const std::uint32_t n = quavtrac::write_fetched_line(e, line, sizeof line);
  // Drops the last character written, as format_record appends the text directly. The test for 0
  // keeps n - 1 from wrapping to a huge length.
  return std::string(line, n == 0 ? 0 : n - 1);
}

// Picks the colour by the character at a fixed offset in the text. A text too short to have one
// counts as a blank and gets nullptr: no colour and no reset.
const char* class_colour(std::string_view text) {
  switch (text.size() > quavtrac::kClassAt ? text[quavtrac::kClassAt] : ' ') {
    case 'F': return "\x1b[1;31m";  // failures stand out
    case 'D': return "\x1b[2m";     // detail recedes
    case 'L': return "\x1b[36m";
    default: return nullptr;
  }
}

}  // namespace

nlohmann::ordered_json entry_json(const Record& r, bool utc) {
  nlohmann::ordered_json j;
  const std::optional<std::int64_t> us = epoch_us(r.sec, r.usec);
  // The two conversions can fail separately, so "time" may be null while "ts_us" holds a number.
  const std::optional<std::string> iso = us ? iso8601(*us, utc) : std::nullopt;
  j["time"] = iso ? nlohmann::ordered_json(*iso) : nlohmann::ordered_json(nullptr);
  j["ts_us"] = us ? nlohmann::ordered_json(*us) : nlohmann::ordered_json(nullptr);
  j["pid"] = r.pid;
  j["tid"] = r.tid;
  j["process"] =
      r.process.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.process);
  j["host"] = r.host;
  j["component"] = component_of(r.text);
  j["class"] = class_of(r.text);
  j["text"] = r.text;
  // json_line replaces invalid bytes in "text", so the hex form is what preserves them.
  if (!valid_utf8(r.text)) j["text_hex"] = to_hex(r.text);
  j["ring"] = r.ring;
  return j;
}

// Indent -1 keeps the object on one line. The replace handler turns invalid UTF-8 into U+FFFD,
// where the default handler would throw.
std::string json_line(const nlohmann::ordered_json& j) {
  std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  s += '\n';
  return s;
}

// "jsonl" and "text" are built here; other names go to the registered formatters, and an unknown
// one throws a usage error.
std::string format_record(const Record& r, const OutputOptions& o) {
  if (o.format == "jsonl") return json_line(entry_json(r, o.utc));
  if (o.format != "text") {
    if (const RecordFormatter* f = find_output_format(o.format)) return (*f)(r, o);
    throw Error(kExitUsage, "unknown output format \"" + o.format + "\"");
  }
  std::string line;
  if (o.local_time || o.utc) {
    const std::optional<std::int64_t> us = epoch_us(r.sec, r.usec);
    const std::optional<std::string> iso = us ? iso8601(*us, o.utc) : std::nullopt;
    char ids[32];
    // The masks hold each id to 8 digits even where unsigned long has 64 bits: -1 shows as
    // FFFFFFFF. The 19 characters and the terminator fit in ids.
    std::snprintf(ids, sizeof ids, " %08lX:%08lX ",
                  static_cast<unsigned long>(r.pid) & 0xFFFFFFFFul,
                  static_cast<unsigned long>(r.tid) & 0xFFFFFFFFul);
    // A time that cannot be converted falls back to the first 17 characters of the fetched head.
    line = iso ? *iso : fetched_head(r).substr(0, 17);
    line += ids;
  } else {
    line = fetched_head(r);
  }
  line += o.raw ? r.text : escape_text(r.text);
  if (o.colour) {
    // The class is looked up in r.text, since its offset does not count the head. Wrapping before
    // the newline is added puts the reset on the same line.
    if (const char* c = class_colour(r.text)) line = c + line + "\x1b[0m";
  }
  line += '\n';
  return line;
}

// A loss carries no time of its own, so it is stamped with the moment of formatting. Formats other
// than "text" and "journal-export" get JSON, registered ones included.
std::string format_lost(std::uint64_t n, bool at_least, const OutputOptions& o) {
  if (o.format == "journal-export") return journal_export_loss(n, at_least, now_us());
  const std::string text = std::to_string(n) + (at_least ? " or more" : "") + " entries lost";
  if (o.format != "text") {
    nlohmann::ordered_json j;
    const std::int64_t us = now_us();
    const std::optional<std::string> iso = iso8601(us, o.utc);
    j["time"] = iso ? nlohmann::ordered_json(*iso) : nlohmann::ordered_json(nullptr);
    j["ts_us"] = us;
    j["lost"] = n;
    j["lost_at_least"] = at_least;
    j["text"] = text;
    j["ring"] = "main";
    return json_line(j);
  }
  if (o.colour) return "\x1b[1;31m" + text + "\x1b[0m\n";
  return text + "\n";
}

// An explicit choice skips the checks. Auto needs a terminal, no non-empty NO_COLOR, and a TERM
// that is set and not "dumb".
bool use_colour(Colour c, int fd) {
  if (c != Colour::Auto) return c == Colour::Always;
  if (!::isatty(fd)) return false;
  if (const char* nc = std::getenv("NO_COLOR"); nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

}  // namespace qtool
