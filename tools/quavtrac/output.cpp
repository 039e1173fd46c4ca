/*
 * Turns trace entries into output and writes that output to a terminal, a pager or a file that can
 * be rotated. An entry is first copied into a Record, which a Filter can test and the formatters
 * turn into text or JSON lines, with times carried as microseconds since the epoch. Finished lines
 * go to StdoutStream or OutputFile, both of which collect bytes in a pending buffer, so the bytes
 * reach their target at a flush. OutputFile also counts pending bytes in its size, and its
 * rotation, reopening and truncation checks depend on that count.
 */
#include "output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "fetch.hpp"
#include "region.hpp"
#include "registry.hpp"
#include "segment.hpp"
#include "ship.hpp"
#include "tool.hpp"

namespace qtool {

namespace {
// The text of an entry up to its NUL (a damaged entry may hold one early),
// never beyond its length.
std::string_view text_of(const EntryView& e) {
  return {e.text(), ::strnlen(e.text(), e.text_length())};
}
}  // namespace

// ---- records -------------------------------------------------------------------------

std::string process_name(std::int64_t pid) {
  // One cached look-up: the name found, which may be empty, and the wall-clock time in
  // microseconds when it was read.
  struct Known {
    std::string name;
    std::int64_t seen_us;
  };
  // Shared by every call and used without a lock, so calls must not run at the same time on
  // several threads.
  static std::map<std::int64_t, Known> cache;
  const std::int64_t now = now_us();
  // A name is reused for 10 seconds, so a long run of entries from one process reads /proc once
  // rather than once per entry. After that it is read again, since a pid can pass to another
  // process.
  if (const auto it = cache.find(pid); it != cache.end() && now - it->second.seen_us < 10'000'000)
    return it->second.name;
  std::string name;
  // Other pids have no /proc entry to read, so the name stays empty. A process that has already
  // ended gives an empty name too, because its comm file cannot be opened.
  if (pid > 0 && pid <= 0x7FFFFFFF) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      char b[64] = {};
      if (std::fgets(b, sizeof b, f) != nullptr) name = b;
      std::fclose(f);
      while (!name.empty() && name.back() == '\n') name.pop_back();
    }
  }
  // Bounds the memory of a long run: once there are more than 4096 pids the whole cache is dropped
  // and fills again on demand. The empty name of a failed look-up is stored as well, which spares
  // repeated attempts for a dead process.
  if (cache.size() > 4096) cache.clear();
  cache[pid] = Known{name, now};
  return name;
}

// The name is asked for once, at the first call, and the same string is returned from then on; it
// is empty if the system call fails.
const std::string& host_name() {
  static const std::string host = [] {
    // The buffer is zeroed and its last byte is kept out of the call, so the result ends in a NUL
    // even if the name is cut.
    char b[256] = {};
    if (::gethostname(b, sizeof b - 1) != 0) return std::string();
    return std::string(b);
  }();
  return host;
}

namespace {
// The entry's own fields: ids, stamp and text.
Record entry_fields(const EntryView& e) {
  Record r;
  r.pid = e.pid();
  r.tid = e.tid();
  r.sec = e.sec();
  r.usec = e.usec();
  // Copies the text, so the record no longer depends on the memory the entry points into.
  r.text = std::string(text_of(e));
  return r;
}
}  // namespace

// Adds to the entry's own fields what has to be looked up: ring label, process name and host.
// Filter::matches() goes without this step, so it is best done only for entries that passed the
// filter.
Record to_record(const EntryView& e, RingName ring) {
  Record r = entry_fields(e);
  r.ring = std::string(ring_label(ring));
  // The cast keeps the low 32 bits, the same part of the id that the filter compares.
  r.process = process_name(static_cast<std::int32_t>(r.pid));
  r.host = host_name();
  return r;
}

// Takes at most the first kTagChars characters and strips the padding spaces at the end. A shorter
// text is used whole, and one of spaces alone gives an empty name.
std::string component_of(std::string_view text) {
  std::string tag(text.substr(0, std::min(quavtrac::kTagChars, text.size())));
  while (!tag.empty() && tag.back() == ' ') tag.pop_back();
  return tag;
}

// Gives the one character at kClassAt as it stands, without checking that it is a known class
// letter; a text too short to have one gives an empty string.
std::string class_of(std::string_view text) {
  return text.size() > quavtrac::kClassAt ? std::string(1, text[quavtrac::kClassAt])
                                          : std::string();
}

// ---- times -----------------------------------------------------------------------------

std::optional<std::int64_t> epoch_us(std::int64_t sec, std::int64_t usec) {
  // The stamp comes from the entry and may hold any value, so both steps check for overflow. A
  // stamp that does not fit gives no value instead of a wrapped, plausible-looking time.
  std::int64_t us = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000}, &us)) return std::nullopt;
  if (__builtin_add_overflow(us, usec, &us)) return std::nullopt;
  return us;
}

std::int64_t now_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// Formats a time with six decimals and either "Z" or the local UTC offset. Gives no value when the
// calendar conversion fails or the year lies outside 0 to 9999.
std::optional<std::string> iso8601(std::int64_t ts_us, bool utc) {
  std::int64_t sec = ts_us / 1'000'000;
  std::int64_t frac = ts_us % 1'000'000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder, which is moved
  // into the second before. For -1 this turns second 0 and fraction -1 into second -1 and fraction
  // 999999, shown in UTC as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    sec -= 1;
  }
  const auto t = static_cast<std::time_t>(sec);
  std::tm tmv{};
  if ((utc ? ::gmtime_r(&t, &tmv) : ::localtime_r(&t, &tmv)) == nullptr) return std::nullopt;
  if (tmv.tm_year < -1900 || tmv.tm_year > 9999 - 1900) return std::nullopt;
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
  if (n == 0) return std::nullopt;
  n += static_cast<std::size_t>(
      std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(frac)));
  if (utc) {
    std::snprintf(stamp + n, sizeof stamp - n, "Z");
  } else {
    // The sign is split off first so that hours and minutes are both taken from a positive number.
    // An offset of -12600 seconds gives 12600 / 3600 = 3 and (12600 / 60) % 60 = 30, printed as
    // -03:30.
    const long off = tmv.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    std::snprintf(stamp + n, sizeof stamp - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a / 60) % 60);
  }
  return std::string(stamp);
}

namespace {

// Does not return, so the parser can call it at any point where the text stops making sense and
// carry on without a check of its own.
[[noreturn]] void bad_time(const std::string& text) {
  throw Error(kExitUsage, "\"" + text +
                              "\" is not a time (such as 2026-12-22T16:11:46, 2026-12-22, "
                              "-10min, now, today)");
}

// Reads exactly `n` digits at `p`; false when they are not there.
bool digits(const char*& p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i, ++p) {
    // The NUL at the end of the string is not a digit either, so a short text stops here and is
    // not read past its end. On failure `p` and `out` are left partly advanced, and callers give
    // up at once.
    if (*p < '0' || *p > '9') return false;
    out = out * 10 + (*p - '0');
  }
  return true;
}

// Finds the start of a local day by changing calendar fields, not by subtracting 24-hour steps,
// because a day on which the clocks change is 23 or 25 hours long in many zones.
std::int64_t local_midnight_us(std::int64_t at_us, int days_back) {
  const auto t = static_cast<std::time_t>(at_us / 1'000'000);
  std::tm tmv{};
  ::localtime_r(&t, &tmv);
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  // The day may drop to 0 or below; mktime() carries it into the month before, so one day back
  // from 1 March is the last day of February.
  tmv.tm_mday -= days_back;
  // Lets mktime() work out whether summer time holds at that midnight, which can differ from the
  // moment the fields were taken from.
  tmv.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tmv)) * 1'000'000;
}

}  // namespace

// Accepts the words now, today and yesterday, an offset from `now` such as -10min, or an ISO 8601
// date with optional time and zone. The result is in microseconds since the epoch; anything else
// ends in a usage error through bad_time().
std::int64_t parse_time_arg(const std::string& text, std::int64_t now) {
  if (text == "now") return now;
  if (text == "today") return local_midnight_us(now, 0);
  if (text == "yesterday") return local_midnight_us(now, 1);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    std::size_t i = 1;
    std::int64_t v = 0;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) bad_time(text);
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Checked before each further digit, so the multiplication by ten on the next line stays far
      // inside 64 bits.
      if (v > 1'000'000'000'000LL) bad_time(text);
      v = v * 10 + (text[i] - '0');
    }
    const std::string unit = text.substr(i);
    // Microseconds per unit. A number without a unit counts as seconds, and "m" means minutes. For
    // -10min, 10 * 60,000,000 gives a delta of 600,000,000, which is taken from `now`.
    static const std::map<std::string, std::int64_t> kUnits = {{"us", 1},
                                                               {"usec", 1},
                                                               {"ms", 1000},
                                                               {"msec", 1000},
                                                               {"s", 1'000'000},
                                                               {"sec", 1'000'000},
                                                               {"", 1'000'000},
                                                               {"m", 60'000'000},
                                                               {"min", 60'000'000},
                                                               {"h", 3'600'000'000},
                                                               {"hour", 3'600'000'000},
                                                               {"d", 86'400'000'000},
                                                               {"day", 86'400'000'000},
                                                               {"days", 86'400'000'000},
                                                               {"w", 604'800'000'000},
                                                               {"week", 604'800'000'000}};
    const auto u = kUnits.find(unit);
    if (u == kUnits.end()) bad_time(text);
    std::int64_t delta = 0;
    // A number that passed the digit check can still be too large once it is multiplied by its
    // unit, such as a huge count of weeks.
    if (__builtin_mul_overflow(v, u->second, &delta)) bad_time(text);
    return text[0] == '-' ? now - delta : now + delta;
  }
  // ISO 8601.
  const char* p = text.c_str();
  std::tm tmv{};
  int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
  // The order of the tests matters: each part moves `p` on only after the part before it matched,
  // and the first mismatch ends the parse. A date without a time leaves hours, minutes and seconds
  // at 0, which is midnight.
  if (!digits(p, 4, y) || *p++ != '-' || !digits(p, 2, mo) || *p++ != '-' || !digits(p, 2, d))
    bad_time(text);
  std::int64_t frac_us = 0;
  if (*p == 'T' || *p == ' ') {
    ++p;
    if (!digits(p, 2, hh) || *p++ != ':' || !digits(p, 2, mi)) bad_time(text);
    if (*p == ':') {
      ++p;
      if (!digits(p, 2, ss)) bad_time(text);
      if (*p == '.' || *p == ',') {
        ++p;
        // The first decimal is worth 100,000 microseconds, and each further one a tenth of that.
        // For ".25" this adds 200,000 and 50,000; from the seventh digit on the scale is 0, so
        // finer digits are accepted but add nothing.
        std::int64_t scale = 100'000;
        if (*p < '0' || *p > '9') bad_time(text);
        for (; *p >= '0' && *p <= '9'; ++p) {
          frac_us += (*p - '0') * scale;
          scale /= 10;
        }
      }
    }
  }
  bool zoned = false;
  long offset_s = 0;
  if (*p == 'Z') {
    zoned = true;
    ++p;
  } else if (*p == '+' || *p == '-') {
    // The zone may be given as +02, +0200 or +02:00, since both the colon and the minutes are
    // optional.
    const int sign = *p++ == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(p, 2, oh)) bad_time(text);
    if (*p == ':') ++p;
    if (*p != '\0' && !digits(p, 2, om)) bad_time(text);
    zoned = true;
    offset_s = sign * (oh * 3600L + om * 60L);
  }
  // Text left over after the zone is refused here along with fields out of range. Second 60 is let
  // through for leap seconds, and the conversion below carries it into the next minute.
  if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mi > 59 || ss > 60)
    bad_time(text);
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = hh;
  tmv.tm_min = mi;
  tmv.tm_sec = ss;
  tmv.tm_isdst = -1;
  // With a zone, the fields are read as UTC and the offset is subtracted: 16:00+02:00 becomes
  // 16:00 minus 7200 seconds, which is 14:00 UTC. Without one, they are taken as local time.
  const std::time_t t = zoned ? ::timegm(&tmv) - offset_s : std::mktime(&tmv);
  return static_cast<std::int64_t>(t) * 1'000'000 + frac_us;
}

// ---- the filter ------------------------------------------------------------------------

// Only the entry's own fields: no process-name look-up for an entry that
// may be left out.
bool Filter::matches(const EntryView& e) const { return matches(entry_fields(e)); }

// Every condition that is set must hold, and one that is not set is skipped. The cheap comparisons
// come first and the regular expression last.
bool Filter::matches(const Record& r) const {
  // The ids are 32-bit values stored sign-extended; the low 32 bits decide.
  if (pid && static_cast<std::int32_t>(r.pid) != *pid) return false;
  if (tid && static_cast<std::int32_t>(r.tid) != *tid) return false;
  const std::string_view text = r.text;
  // 0xF has all four class bits set and turns the test off, so an entry with no valid class letter
  // still passes. With any smaller set such an entry is left out.
  if (classes != 0xF) {
    const int c = text.size() > quavtrac::kClassAt
                      ? quavtrac::class_index(static_cast<unsigned char>(text[quavtrac::kClassAt]))
                      : -1;
    if (c < 0 || (classes & (1u << c)) == 0) return false;
  }
  if (!component.empty()) {
    // The wanted component is compared as a prefix of the tag, so a shortened name selects every
    // component that starts with it. One longer than the tag field matches nothing.
    const std::string_view tag = text.substr(0, std::min(quavtrac::kTagChars, text.size()));
    if (tag.substr(0, component.size()) != component) return false;
  }
  if (since_us || until_us) {
    // Both bounds are inclusive. An entry whose stamp does not fit in microseconds cannot be
    // placed in time, so it is dropped as soon as either bound is set.
    const std::optional<std::int64_t> ts = epoch_us(r.sec, r.usec);
    if (!ts) return false;
    if (since_us && *ts < *since_us) return false;
    if (until_us && *ts > *until_us) return false;
  }
  if (grep && ::regexec(grep.get(), r.text.c_str(), 0, nullptr, 0) != 0) return false;
  return true;
}

// Builds the bit mask that Filter::matches() tests, one bit per class at the position
// class_index() gives. Letters may be in either case, and naming one twice changes nothing.
unsigned parse_class_list(const std::string& list) {
  unsigned mask = 0;
  std::size_t start = 0;
  // The comparison includes the end of the string, so an empty list or a trailing comma yields an
  // empty item and is reported as an error. For "T,D" the items start at 0 and 2, and `start` then
  // becomes 4, past the size of 3, which ends the loop.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = list.substr(start, comma - start);
    const int c = item.size() == 1 ? quavtrac::class_index(static_cast<unsigned char>(
                                         std::toupper(static_cast<unsigned char>(item[0]))))
                                   : -1;
    if (c < 0)
      throw Error(kExitUsage, "--class: \"" + item + "\" is not a class letter (T, F, D or L)");
    mask |= 1u << c;
    start = comma + 1;
  }
  return mask;
}

// Compiles the pattern as an extended regular expression. It ignores case unless the pattern has
// an upper-case letter, so "error" also finds "ERROR" while "Error" finds just that spelling.
std::shared_ptr<const regex_t> compile_grep(const std::string& pattern) {
  bool upper = false;
  for (char c : pattern) upper = upper || std::isupper(static_cast<unsigned char>(c));
  auto* re = new regex_t;
  // REG_NOSUB fits the use in the filter, which asks only whether there is a match and passes no
  // array for positions.
  const int rc = ::regcomp(re, pattern.c_str(), REG_EXTENDED | REG_NOSUB | (upper ? 0 : REG_ICASE));
  if (rc != 0) {
    char msg[256];
    ::regerror(rc, re, msg, sizeof msg);
    delete re;
    throw Error(kExitUsage, "--grep: " + std::string(msg));
  }
  // The deleter does two things: regfree() releases what regcomp() allocated inside the object,
  // and delete releases the object itself. Copies of a filter can therefore share one compiled
  // pattern.
  return std::shared_ptr<const regex_t>(re, [](const regex_t* r) {
    ::regfree(const_cast<regex_t*>(r));
    delete r;
  });
}

// ---- the forms of an entry ----------------------------------------------------------

std::string escape_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. Control characters are
    // escaped to keep an entry on one line and away from the terminal, and the backslash is
    // escaped so that unescape_text() can tell an escape from the real character.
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
        // Two digits, high half first: byte 0x1B gives 1 and 11, written as \x1b.
        s += kHex[c >> 4];
        s += kHex[c & 0x0F];
    }
  }
  return s;
}

// Reverses escape_text(), and also takes upper-case hex digits. An escape it does not know is not
// an error: its characters are copied as they are.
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
    // A backslash at the very end has nothing after it to decode, so it is kept.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      s += text[i];
      continue;
    }
    const char n = text[i + 1];
    if (n == '\\' || n == 'n' || n == 't' || n == 'r') {
      s += n == '\\' ? '\\' : n == 'n' ? '\n' : n == 't' ? '\t' : '\r';
      ++i;
    } else if (n == 'x' && i + 3 < text.size() && hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
      s += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
      i += 3;
    } else {
      // Only the backslash is copied here; the next character goes through the loop in its own
      // right.
      s += text[i];
    }
  }
  return s;
}

namespace {

// Checks the whole text strictly, refusing cut sequences, overlong forms, surrogates and values
// above 0x10FFFF. An empty text is valid.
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
    // `n` is the number of continuation bytes that must follow, and `cp` starts with the payload
    // bits of the lead byte. 0xC0 and 0xC1 are left out because they could only begin overlong
    // forms of ASCII.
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
    // The length alone does not prove the value. E0 80 80 decodes to 0, which needs no three
    // bytes, and ED A0 80 decodes to 0xD800, a surrogate; both are refused.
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
  // A stand-alone entry with the record's ids and stamp but no text, so its length is just the
  // overhead. Using write_fetched_line() on it keeps this head the same as the one the library
  // writes.
  quavtrac::byte_t entry[quavtrac::entry::kOverhead] = {};
  quavtrac::entry::Length::set(entry, static_cast<std::uint16_t>(quavtrac::entry::kOverhead));
  quavtrac::entry::Pid::set(entry, r.pid);
  quavtrac::entry::Tid::set(entry, r.tid);
  quavtrac::entry::Sec::set(entry, r.sec);
  quavtrac::entry::Usec::set(entry, r.usec);
  const EntryView e{0, static_cast<std::uint16_t>(quavtrac::entry::kOverhead), entry};
  char line[quavtrac::kLineHeadSize + 1];
  const std::uint32_t n = quavtrac::write_fetched_line(e, line, sizeof line);
  // The last character written is dropped, so that format_record() can put the text and its own
  // line end after the head. A result of 0 gives an empty head.
  return std::string(line, n == 0 ? 0 : n - 1);
}

// Gives the escape sequence that starts the colour, or null for an entry shown plainly, which
// includes one too short to have a class.
const char* class_colour(std::string_view text) {
  switch (text.size() > quavtrac::kClassAt ? text[quavtrac::kClassAt] : ' ') {
    case 'F': return "\x1b[1;31m";  // failures stand out
    case 'D': return "\x1b[2m";     // detail recedes
    case 'L': return "\x1b[36m";
    default: return nullptr;
  }
}

}  // namespace

// Builds the JSON object for one record; the ordered type keeps the keys in the order they are set
// here. Values that could not be found, such as a time out of range or the name of an ended
// process, become null, so the keys are still there.
nlohmann::ordered_json entry_json(const Record& r, bool utc) {
  nlohmann::ordered_json j;
  const std::optional<std::int64_t> us = epoch_us(r.sec, r.usec);
  // The two can fail separately: a stamp may fit in microseconds and still have a year that
  // iso8601() refuses, in which case "time" is null and "ts_us" keeps the number.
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
  // json_line() replaces invalid bytes in "text", which loses them, so the exact bytes are added
  // in hex for such an entry.
  if (!valid_utf8(r.text)) j["text_hex"] = to_hex(r.text);
  j["ring"] = r.ring;
  return j;
}

std::string json_line(const nlohmann::ordered_json& j) {
  // An indent of -1 keeps the object on one line, as a line-based format needs. Without the
  // replace handler, dump() would throw on text that is not valid UTF-8.
  std::string s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  s += '\n';
  return s;
}

// Gives one record in the chosen format. "jsonl" and "text" are handled here, and any other name
// is looked up among the registered formats; an unknown one is a usage error.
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
    // The ids are cut to 32 bits because they are stored sign-extended; without the mask a
    // negative one would print as 16 digits where long has 64 bits. A pid of 4660 shows as
    // 00001234.
    std::snprintf(ids, sizeof ids, " %08lX:%08lX ",
                  static_cast<unsigned long>(r.pid) & 0xFFFFFFFFul,
                  static_cast<unsigned long>(r.tid) & 0xFFFFFFFFul);
    // When the stamp cannot be shown as a date, the first 17 characters of the library's own head
    // take its place, so the line still carries the raw time.
    line = iso ? *iso : fetched_head(r).substr(0, 17);
    line += ids;
  } else {
    line = fetched_head(r);
  }
  line += o.raw ? r.text : escape_text(r.text);
  // The colour is put on before the newline, so the reset comes at the end of the same line and
  // the next one starts plain.
  if (o.colour) {
    if (const char* c = class_colour(r.text)) line = c + line + "\x1b[0m";
  }
  line += '\n';
  return line;
}

// Reports lost entries in the form of the chosen output. They have no stamps of their own, so the
// notice carries the current time where the format has one.
std::string format_lost(std::uint64_t n, bool at_least, const OutputOptions& o) {
  if (o.format == "journal-export") return journal_export_loss(n, at_least, now_us());
  const std::string text = std::to_string(n) + (at_least ? " or more" : "") + " entries lost";
  if (o.format != "text") {
    // Apart from "journal-export", handled above, every format other than "text" gets this JSON
    // line, including the other registered ones.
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

// An explicit choice wins over everything else. On automatic, colour needs a terminal, an unset or
// empty NO_COLOR, and a TERM that is set and not "dumb".
bool use_colour(Colour c, int fd) {
  if (c != Colour::Auto) return c == Colour::Always;
  if (!::isatty(fd)) return false;
  if (const char* nc = std::getenv("NO_COLOR"); nc != nullptr && *nc != '\0') return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && std::strcmp(term, "dumb") != 0;
}

// ---- standard output ------------------------------------------------------------------

StdoutStream::~StdoutStream() {
  // Covers the case where finish() was not reached: closing standard output lets the pager see the
  // end of its input, and the wait keeps the program from returning to the shell while the pager
  // still has the terminal. Pending bytes are not written here, so a normal end must go through
  // finish().
  if (pager_ > 0) {
    ::close(STDOUT_FILENO);
    ::waitpid(pager_, nullptr, 0);
  }
}

namespace {

// True when the program that the shell command `command` starts with exists
// and may be run: a name with a slash as it is, else through $PATH.
bool command_exists(const std::string& command) {
  // Only the first word counts; what follows is taken as arguments, so "less -R" checks for
  // "less".
  const std::size_t start = command.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const std::string name = command.substr(start, command.find_first_of(" \t", start) - start);
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t colon = path.find(':', at);
    if (colon == std::string::npos) colon = path.size();
    // An empty element of PATH stands for the current directory, as it does for the shell.
    const std::string dir = colon == at ? "." : path.substr(at, colon - at);
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    at = colon + 1;
  }
  return false;
}

}  // namespace

// Sends standard output through $PAGER, or less if it is unset. Nothing changes when the output is
// no terminal, when PAGER is empty or "cat", or when the pipe or the fork fails. It should be
// called before the first write(), since bytes already flushed do not reach the pager.
void StdoutStream::start_pager() {
  if (!::isatty(STDOUT_FILENO)) return;
  const char* env = std::getenv("PAGER");
  const std::string pager = env != nullptr ? env : "less";
  if (pager.empty() || pager == "cat") return;
  // A pager that is not there would take the output with it: none then.
  if (!command_exists(pager)) {
    if (env != nullptr)
      std::fprintf(stderr, "quavtrac: the pager \"%s\" (PAGER) is not found; showing without one\n",
                   pager.c_str());
    return;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // Empties the stdio buffer before the fork, so its bytes go straight to the terminal, ahead of
  // the pager, and the child holds no second copy.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  // The child takes the read end as its input and runs the pager through the shell. Both pipe
  // descriptors close themselves at the exec; a write end left open there would keep the pager
  // from ever seeing the end. LESS is set only if the user has not set it, and _exit() leaves
  // without running the parent's exit handlers.
  if (pid == 0) {
    ::dup2(p[0], STDIN_FILENO);
    ::setenv("LESS", "FRX", 0);
    ::execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::dup2(p[1], STDOUT_FILENO);
  ::close(p[0]);
  ::close(p[1]);
  // From here on finish() or the destructor must close the pipe and wait for this child.
  pager_ = pid;
}

// Collects output and passes it on in blocks of at least 64 KiB, to save system calls. Smaller
// amounts wait until someone calls flush(). Once the reader has gone, further output is dropped
// without an error.
void StdoutStream::write(std::string_view bytes) {
  if (closed_) return;
  pending_ += bytes;
  if (pending_.size() >= (1u << 16)) flush();
}

void StdoutStream::flush() {
  std::string_view rest = pending_;
  while (!rest.empty() && !closed_) {
    // write() may take fewer bytes than offered, so the loop goes on with the rest.
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The reader has left, for example because the user quit the pager. That is a normal end and
      // not a failure, so it is just remembered. The error is seen here only if SIGPIPE does not
      // end the process first.
      if (errno == EPIPE) {
        closed_ = true;
        break;
      }
      throw Error(kExitFailure, errno_text("cannot write the output"));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
}

// The order matters: the last bytes are written, then closing the pipe tells the pager that no
// more will come, and only then is it waited for. Resetting `pager_` keeps the destructor from
// doing it again.
void StdoutStream::finish() {
  flush();
  if (pager_ > 0) {
    ::close(STDOUT_FILENO);
    ::waitpid(pager_, nullptr, 0);
    pager_ = -1;
  }
}

// ---- output files ---------------------------------------------------------------------

namespace {

// Opens directory `name` in `at` (a directory descriptor or AT_FDCWD) for
// path lookups only, never through a symbolic link.
int open_directory(int at, const std::string& name, const std::string& shown) {
  const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link and a plain file can fail with the same error here, so fstatat() looks at the name
    // itself, without following it, to give the message that fits.
    if (errno == ENOTDIR || errno == ELOOP) {
      struct stat st {};
      if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw Error(kExitFailure, shown +
                                      " is a symbolic link; the output's directories are not "
                                      "followed through links (use --force to allow it)");
      throw Error(kExitFailure,
                  "cannot create the directory " + shown + ": a file of that name is in the way");
    }
    throw Error(kExitFailure, errno_text("cannot open the directory " + shown));
  }
  return fd;
}

}  // namespace

OutputFile::OutputFile(std::string path, std::uint64_t max_size, unsigned keep, bool truncate,
                       bool force)
    : path_(std::move(path)), max_size_(max_size), keep_(keep), force_(force) {
  // Splits the path at the last slash. The directory part keeps its closing slash, which the walk
  // below relies on to find the end of each name.
  const std::size_t slash = path_.rfind('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..")
    throw Error(kExitFailure, path_ + " is not a regular file");
  const std::string dir = slash == std::string::npos ? std::string() : path_.substr(0, slash + 1);
  // The directory is walked one name at a time from the start of the path,
  // each missing level made 0750, each level opened without following a
  // link: a link in a directory that another user may write could send the
  // file anywhere.  The descriptor of the last level names the file from
  // then on, for every reopen and rotation.  --force follows links.
  int at = AT_FDCWD;
  std::size_t pos = 0;
  if (!dir.empty() && dir[0] == '/') {
    at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) throw Error(kExitFailure, errno_text("cannot open /"));
    pos = 1;
  }
  while (pos < dir.size()) {
    const std::size_t next = dir.find('/', pos);
    // For "/var/log/q.txt" the walk starts at 1 and takes "var", then "log". Doubled slashes and
    // "." give nothing to open and are skipped, and `shown` holds the path so far for messages.
    const std::string part = dir.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    const std::string shown = dir.substr(0, next);
    // An existing name is fine at this point; whether it is a directory is settled by the open
    // that follows.
    if (::mkdirat(at, part.c_str(), 0750) != 0 && errno != EEXIST) {
      // close() may change errno, so the reason for the failure is kept for the message.
      const int e = errno;
      if (at != AT_FDCWD) ::close(at);
      errno = e;
      throw Error(kExitFailure, errno_text("cannot create the directory " + shown));
    }
    int fd = -1;
    try {
      if (force_) {
        fd = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
          throw Error(kExitFailure, errno == ENOTDIR ? "cannot create the directory " + shown +
                                                           ": a file of that name is in the way"
                                                     : errno_text("cannot open " + shown));
      } else {
        fd = open_directory(at, part, shown);
      }
    } catch (...) {
      // Each level's descriptor is released as soon as the next is open, and here when that open
      // fails, so at most the current one is held.
      if (at != AT_FDCWD) ::close(at);
      throw;
    }
    if (at != AT_FDCWD) ::close(at);
    at = fd;
  }
  // A path without a directory part never left AT_FDCWD. Opening "." gives it a descriptor too, so
  // that later opens stay in this directory even if the process changes its own.
  dir_ = at == AT_FDCWD ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : at;
  if (dir_ < 0) throw Error(kExitFailure, errno_text("cannot open the current directory"));
  fd_ = open_file(false, truncate);
}

// Closes the descriptors only. Lines still pending are not written, so flush() or sync() has to
// come first.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (dir_ >= 0) ::close(dir_);
}

// Opens the file in the held directory, checks it and returns its descriptor, leaving `fd_` to the
// caller. It also overwrites `size_`, which is why reopen() saves that value. After the checks the
// status flags become O_APPEND alone, so O_NONBLOCK is gone and each write lands at the current
// end, even if another process has shortened the file.
int OutputFile::open_file(bool exclusive, bool truncate) {
  // O_NONBLOCK keeps a FIFO without a reader from hanging the open; the type
  // check then refuses anything but a regular file.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  flags |= exclusive ? O_EXCL : 0;
  flags |= truncate ? O_TRUNC : O_APPEND;
  const int fd = ::openat(dir_, name_.c_str(), flags, 0640);
  if (fd < 0) throw Error(kExitFailure, errno_text("cannot open " + path_));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(kExitFailure, path_ + " is not a regular file");
  }
  // Another user's file, or one that others may write, could be read as the
  // trace of this host by whoever trusts it: refused unless forced.
  if (!force_ && (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    ::close(fd);
    const char* why = st.st_uid != ::geteuid()      ? " is owned by another user"
                      : (st.st_mode & S_IWOTH) != 0 ? " is writable by other users"
                                                    : " is writable by its group";
    throw Error(kExitFailure, path_ + why + "; use --force to write to it anyway");
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  size_ = truncate ? 0 : static_cast<std::uint64_t>(st.st_size);
  // A line cut short (its writer was killed in the middle of it) is ended
  // here, so that it does not swallow the first line appended now.
  char last = '\n';
  if (size_ > 0 && ::pread(fd, &last, 1, static_cast<off_t>(size_ - 1)) == 1 && last != '\n') {
    pending_.insert(0, 1, '\n');
    size_ += 1;
  }
  return fd;
}

// Queues one line and counts it at once, so `size_` means bytes in the file plus bytes pending.
void OutputFile::line(std::string_view text) {
  // Rotation comes before the line that would pass the limit, so no line is split between two
  // files. With a limit of 100, a size of 90 and a line of 20, the line goes into the new file. An
  // empty file takes a line of any length, since rotating would not help; a limit of 0 turns
  // rotation off.
  if (max_size_ != 0 && size_ != 0 && size_ + text.size() > max_size_) rotate();
  pending_ += text;
  size_ += text.size();
}

void OutputFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(kExitFailure, errno_text("cannot write " + path_));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Turns on the check for truncation in flush(). `note` is called with the number of bytes about to
// be written again and returns the text to put before them.
void OutputFile::rewrite_after_truncation(std::function<std::string(std::uint64_t)> note) {
  truncation_note_ = std::move(note);
}

// Writes the pending lines. With a truncation note set, it first looks whether the file has been
// cut since the last write and, if so, repeats the recent lines. With nothing pending it returns
// at once, so a cut is noticed at the next flush that has data.
void OutputFile::flush() {
  if (pending_.empty()) return;
  if (truncation_note_) {
    // What the file should hold by now; a smaller real size means that someone else has shortened
    // it.
    const std::uint64_t written = size_ - pending_.size();
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < written) {
      // Lines written between another program's copy and its truncation would be in neither file,
      // so the recent blocks are written again, after the note. Some may therefore appear twice.
      // The pending lines are not among them yet and follow in the normal way.
      std::string again;
      for (const Written& w : recent_) again += w.bytes;
      const std::string note = truncation_note_(again.size());
      size_ = static_cast<std::uint64_t>(st.st_size);
      write_all(note);
      write_all(again);
      // Counts from the real size. If the file was cut to 0, with a note of 40 bytes, 300 repeated
      // and 60 pending, the new size is 400.
      size_ += note.size() + again.size() + pending_.size();
    }
    // Kept: the last 5 seconds, 16 MiB at most.
    constexpr std::int64_t kKeepUs = 5'000'000;
    constexpr std::uint64_t kKeepBytes = 16u << 20;
    const std::int64_t now = now_us();
    recent_.push_back({now, pending_});
    recent_bytes_ += pending_.size();
    // The oldest blocks go first until both limits hold. A single block above 16 MiB is dropped as
    // well, which leaves the list empty.
    while (!recent_.empty() &&
           (recent_.front().at_us < now - kKeepUs || recent_bytes_ > kKeepBytes)) {
      recent_bytes_ -= recent_.front().bytes.size();
      recent_.pop_front();
    }
  }
  write_all(pending_);
  pending_.clear();
}

void OutputFile::sync() {
  flush();
  ::fsync(fd_);
}

// Opens the path afresh, for use after another program has moved the file away. Gives no value on
// success, or the message when the new file is refused; an error while writing out the old one is
// still thrown.
std::optional<std::string> OutputFile::reopen() {
  // Pending lines belong to the old file and are written there before the switch.
  sync();
  // open_file() below replaces `size_`, so the count for the file open now is kept, to be put back
  // if that file stays.
  const std::uint64_t size = size_;
  int fd = -1;
  try {
    fd = open_file(false, false);
  } catch (const Error& e) {
    // The file open now stays: a refused reopen loses nothing.
    size_ = size;
    return std::string(e.what());
  }
  struct stat was {
  }, now{};
  // Device and inode together identify a file, whatever its name is now.
  if (::fstat(fd_, &was) == 0 && ::fstat(fd, &now) == 0 && was.st_dev == now.st_dev &&
      was.st_ino == now.st_ino) {
    // The same file (copytruncate sends SIGHUP too): it stays as it is, so
    // that a truncation is still seen at the next write.
    ::close(fd);
    size_ = size;
    return std::nullopt;
  }
  ::close(fd_);
  fd_ = fd;
  recent_.clear();  // a new file: nothing of it was cut short
  recent_bytes_ = 0;
  return std::nullopt;
}

// Moves the full file out of the way and starts a new one under the same name. The pending lines
// are synced to the old file first.
void OutputFile::rotate() {
  sync();
  ::close(fd_);
  // Any step below may throw; with -1 here the destructor does not close the same number a second
  // time.
  fd_ = -1;
  auto name = [&](unsigned i) { return name_ + "." + std::to_string(i); };
  auto shown = [&](unsigned i) { return path_ + "." + std::to_string(i); };
  // renameat() and unlinkat() act on the names themselves, never through a
  // link, in the directory opened at the start.
  if (keep_ == 0) {
    if (::unlinkat(dir_, name_.c_str(), 0) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + path_));
  } else {
    // The oldest copy goes first to make room. A copy that does not exist yet is no error, here or
    // in the loop.
    if (::unlinkat(dir_, name(keep_).c_str(), 0) != 0 && errno != ENOENT)
      throw Error(kExitFailure, errno_text("cannot remove " + shown(keep_)));
    // Runs from the highest number down so that no copy overwrites one not yet moved. When 3 are
    // kept, .3 is removed, .2 becomes .3, .1 becomes .2, and the file itself becomes .1.
    for (unsigned i = keep_; i > 1; --i) {
      if (::renameat(dir_, name(i - 1).c_str(), dir_, name(i).c_str()) != 0 && errno != ENOENT)
        throw Error(kExitFailure, errno_text("cannot rename " + shown(i - 1)));
    }
    if (::renameat(dir_, name_.c_str(), dir_, name(1).c_str()) != 0)
      throw Error(kExitFailure, errno_text("cannot rename " + path_));
  }
  // The name has just been freed, so the open insists on creating the file and fails if something
  // has taken the name in between.
  fd_ = open_file(true, false);
  // The recent blocks are safely in the file that was moved away, so they must not be repeated in
  // the new one.
  recent_.clear();
  recent_bytes_ = 0;
}

}  // namespace qtool
