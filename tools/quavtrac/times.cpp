// Times: the epoch microseconds of a stamp, ISO 8601 text, and the time
// arguments of --since and --until.
#include "output.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tool.hpp"

namespace qtool {

// Converts between whole microseconds since the epoch, as signed 64-bit values, and the forms that
// entries and users give. Two functions yield an empty optional when a value has no usable result,
// so a caller such as the top view can skip an entry or print a placeholder. The argument parser
// instead throws a usage error through one helper that does not return, so code after a failed
// check can rely on it. It tries the keywords first, then signed offsets, then calendar dates, and
// takes the current time from its caller.
std::optional<std::int64_t> epoch_us(std::int64_t sec, std::int64_t usec) {
  std::int64_t us = 0;
  if (__builtin_mul_overflow(sec, std::int64_t{1'000'000}, &us)) return std::nullopt;
  if (__builtin_add_overflow(us, usec, &us)) return std::nullopt;
  return us;
}

std::int64_t now_us() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Counts from the epoch, so it can be compared with epoch_us results; the part below a
  // microsecond is cut off.
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

std::optional<std::string> iso8601(std::int64_t ts_us, bool utc) {
  std::int64_t sec = ts_us / 1'000'000;
  std::int64_t frac = ts_us % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow to keep the fraction in 0
  // to 999999. For -1, sec 0 and frac -1 become sec -1 and frac 999999, which prints as
  // 23:59:59.999999.
  if (frac < 0) {
    frac += 1'000'000;
    sec -= 1;
  }
  const auto t = static_cast<std::time_t>(sec);
  std::tm tmv{};
  if ((utc ? ::gmtime_r(&t, &tmv) : ::localtime_r(&t, &tmv)) == nullptr) return std::nullopt;
  // tm_year counts from 1900, so this admits the years 0 to 9999.
  if (tmv.tm_year < -1900 || tmv.tm_year > 9999 - 1900) return std::nullopt;
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tmv);
  if (n == 0) return std::nullopt;
  n += static_cast<std::size_t>(
      std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", static_cast<long>(frac)));
  if (utc) {
    std::snprintf(stamp + n, sizeof stamp - n, "Z");
  } else {
    const long off = tmv.tm_gmtoff;
    // The sign is printed separately, so hours and minutes come from the magnitude: -12600 gives
    // "-03:30".
    const long a = off < 0 ? -off : off;
    std::snprintf(stamp + n, sizeof stamp - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600,
                  (a / 60) % 60);
  }
  return std::string(stamp);
}

namespace {

[[noreturn]] void bad_time(const std::string& text) {
  throw Error(kExitUsage, "\"" + text +
                              "\" is not a time (such as 2026-12-22T16:11:46, 2026-12-22, "
                              "-10min, now, today)");
}

// Reads exactly `n` digits at `p`; false when they are not there.
bool digits(const char*& p, int n, int& out) {
  out = 0;
  for (int i = 0; i < n; ++i, ++p) {
    // The terminating NUL fails this test too, so a short text stops the scan at its end.
    if (*p < '0' || *p > '9') return false;
    out = out * 10 + (*p - '0');
  }
  return true;
}

std::int64_t local_midnight_us(std::int64_t at_us, int days_back) {
  const auto t = static_cast<std::time_t>(at_us / 1'000'000);
  std::tm tmv{};
  ::localtime_r(&t, &tmv);
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  // Steps back by calendar days, not by 24 hours. mktime normalizes the result, so day 0 becomes
  // the last day of the month before.
  tmv.tm_mday -= days_back;
  // Midnight may have a different daylight saving state than at_us; -1 makes mktime work it out.
  tmv.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tmv)) * 1'000'000;
}

}  // namespace

std::int64_t parse_time_arg(const std::string& text, std::int64_t now) {
  if (text == "now") return now;
  if (text == "today") return local_midnight_us(now, 0);
  if (text == "yesterday") return local_midnight_us(now, 1);
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    std::size_t i = 1;
    std::int64_t v = 0;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) bad_time(text);
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // Tested before the multiplication, so v stays below about 10^13 and cannot overflow here.
      if (v > 1'000'000'000'000LL) bad_time(text);
      v = v * 10 + (text[i] - '0');
    }
    const std::string unit = text.substr(i);
    // The unit must match exactly, and a bare number means seconds: "-90" is 90 seconds ago,
    // "-10min" is 600,000,000 microseconds ago.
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
    // Large counts of large units do not fit: "-20000000w" would be about 1.2 * 10^19 microseconds
    // and is rejected.
    if (__builtin_mul_overflow(v, u->second, &delta)) bad_time(text);
    return text[0] == '-' ? now - delta : now + delta;
  }
  // ISO 8601.
  const char* p = text.c_str();
  std::tm tmv{};
  int y = 0, mo = 0, d = 0, hh = 0, mi = 0, ss = 0;
  // Evaluation stops at the first mismatch, so p is never read beyond the terminating NUL.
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
        // Weight of the first decimal: ".5" adds 500000. After six digits it reaches 0, so further
        // digits are accepted but add nothing.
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
    const int sign = *p++ == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(p, 2, oh)) bad_time(text);
    // The colon and the minutes are optional: "+05:30", "+0530" and "+05" all pass.
    if (*p == ':') ++p;
    if (*p != '\0' && !digits(p, 2, om)) bad_time(text);
    zoned = true;
    offset_s = sign * (oh * 3600L + om * 60L);
  }
  // Text left over after the time or zone is an error; second 60 is let through for leap seconds.
  if (*p != '\0' || mo < 1 || mo > 12 || d < 1 || d > 31 || hh > 23 || mi > 59 || ss > 60)
    bad_time(text);
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = hh;
  tmv.tm_min = mi;
  tmv.tm_sec = ss;
  tmv.tm_isdst = -1;
  // timegm reads the fields as UTC, so an offset east of it is subtracted: 12:00+02:00 is 10:00
  // UTC. Without a zone the fields are local time.
  const std::time_t t = zoned ? ::timegm(&tmv) - offset_s : std::mktime(&tmv);
  return static_cast<std::int64_t>(t) * 1'000'000 + frac_us;
}

}  // namespace qtool
