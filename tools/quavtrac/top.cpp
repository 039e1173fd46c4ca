// quavtrac top: what is happening in the main buffer, refreshed every
// second: entries per second by component, class and process, how long the
// buffer holds its entries at the current rate, the drain's lag and the
// entries lost, and the throttle and the criteria in force.
//
// Rates come from the stamps in one copy of the ring, not from counting
// appends between two copies: the entries stamped in the last interval,
// divided by the interval.  The ring holds 64 KiB, so at high rates it
// covers less than an interval; once it is full, the window starts at its
// oldest entry (what came before was evicted) and the counts are divided by
// that shorter span.  Losses come from overrunCount, the writers' count of
// entries evicted before the drain read them, compared between two copies.
//
// On a terminal the view is drawn with curses and refreshed every
// --interval (q quits); elsewhere, and with --once, frames are printed, as
// text or (--format json) one JSON object a line.
// Functions, not macros: curses' erase() and timeout() would take over the
// names of the standard library's members.
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "tool.hpp"

namespace qtool {

namespace {

using json = nlohmann::ordered_json;
namespace hdr = quavtrac::hdr;
namespace crit = quavtrac::crit;

// One copy of the main buffer and the header fields beside it.
struct Sample {
  std::int64_t at_us = 0;
  RingCopy copy;
  std::uint32_t overruns = 0;
  bool throttle = false;
  bool memcalls = false;
  json criteria = json::array();
};

std::string escaped(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) {
      out += static_cast<char>(p[i]);
    } else {
      char x[8];
      std::snprintf(x, sizeof x, "\\x%02X", p[i]);
      out += x;
    }
  }
  return out;
}

Sample take_sample(xtr_hdr* h) {
  Sample s;
  {
    BufferLockGuard lock;
    s.copy.take(quavtrac::main_ring(h), RingName::Main);
    s.overruns = hdr::OverrunCount::get(h);
  }
  s.at_us = now_us();
  s.throttle = hdr::Throttle::get(h) != 0;
  s.memcalls = hdr::TraceMemCalls::get(h) != 0;
  const auto* base = reinterpret_cast<const unsigned char*>(h);
  for (std::size_t i = 0; i < quavtrac::kCriteriaLines; ++i) {
    const unsigned char* line = base + hdr::kCriteria + i * crit::kSize;
    if (line[crit::kPrefix] == ' ') continue;
    std::string prefix = escaped(line + crit::kPrefix, quavtrac::kTagChars);
    prefix.erase(prefix.find_last_not_of(' ') + 1);
    json l;
    l["line"] = i;
    l["prefix"] = prefix;
    l["flags"] = escaped(line + crit::kClassFlag, quavtrac::kClassCount);
    l["pid"] = crit::Pid::get(line);
    l["tid"] = crit::Tid::get(line);
    s.criteria.push_back(l);
  }
  return s;
}

struct Rate {
  std::string component;
  std::string cls;
  std::int64_t pid = 0;
  std::string process;
  std::uint64_t entries = 0;
  double per_s = 0;
};

// What one frame shows.
struct View {
  std::int64_t at_us = 0;
  double window_s = 0;      // the span the rates are taken over
  bool window_cut = false;  // the ring covered less than the interval
  std::uint32_t capacity = 0;
  std::uint32_t used = 0;
  std::uint64_t entries = 0;  // in the ring
  double entries_per_s = 0;
  double bytes_per_s = 0;
  std::optional<double> holds_s;     // an entry's time in the ring at this rate
  std::optional<double> wraps_in_s;  // a ring not yet full: until it is
  std::vector<Rate> rates;           // most entries first
  // The drain.
  std::string drain_state;
  pid_t drain_pid = 0;
  std::uint64_t lag_entries = 0;
  std::optional<double> lag_s;  // age of the oldest entry the drain has not read
  std::uint32_t overrun_count = 0;
  std::uint64_t lost_since_start = 0;
  double lost_per_s = 0;
  bool lost_at_least = false;  // a drain's reset of the count fell between two copies
  bool throttle = false;
  bool memcalls = false;
  json criteria;
};

// Compares two copies of overrunCount: the growth, or (after a drain's read
// took it back to 0) what it counted since.
std::uint64_t lost_between(std::uint32_t before, std::uint32_t now, bool& at_least) {
  if (now >= before) return now - before;
  at_least = true;
  return now;
}

View compute(Sample& now, const Sample* before, std::uint64_t lost_so_far, bool at_least_so_far,
             unsigned interval_ms) {
  View v;
  v.at_us = now.at_us;
  v.capacity = now.copy.cap;
  v.used = now.copy.end >= now.copy.begin ? now.copy.end - now.copy.begin
                                          : now.copy.cap - now.copy.begin + now.copy.end;
  const std::vector<EntryView> all = now.copy.entries();
  v.entries = all.size();

  // Full: it has evicted, so what it holds begins at its oldest entry. An
  // entry takes at most 48 + 512 bytes and a wrap marker.
  const bool full = v.used + 600 >= v.capacity;
  std::int64_t start = now.at_us - static_cast<std::int64_t>(interval_ms) * 1000;
  std::optional<std::int64_t> oldest;
  for (const EntryView& e : all)
    if (const auto ts = epoch_us(e.sec(), e.usec()); ts && (!oldest || *ts < *oldest)) oldest = ts;
  if (full && oldest && *oldest > start) {
    start = *oldest;
    v.window_cut = true;
  }
  v.window_s = static_cast<double>(now.at_us - start) / 1e6;

  std::map<std::tuple<std::string, std::string, std::int64_t>, std::uint64_t> counts;
  std::uint64_t in_window = 0, bytes = 0;
  for (const EntryView& e : all) {
    const auto ts = epoch_us(e.sec(), e.usec());
    if (!ts || *ts < start || *ts > now.at_us) continue;
    const std::string_view text(e.text(), ::strnlen(e.text(), e.text_length()));
    ++counts[{component_of(text), class_of(text), e.pid()}];
    ++in_window;
    bytes += e.length;
  }
  if (v.window_s > 0) {
    v.entries_per_s = static_cast<double>(in_window) / v.window_s;
    v.bytes_per_s = static_cast<double>(bytes) / v.window_s;
  }
  if (v.bytes_per_s > 0) {
    v.holds_s = v.capacity / v.bytes_per_s;
    if (!full) v.wraps_in_s = (v.capacity - v.used) / v.bytes_per_s;
  }
  std::map<std::int64_t, std::string> names;
  for (const auto& [key, n] : counts) {
    Rate r;
    std::tie(r.component, r.cls, r.pid) = key;
    if (!names.count(r.pid)) names[r.pid] = process_name(r.pid);
    r.process = names[r.pid];
    r.entries = n;
    r.per_s = v.window_s > 0 ? static_cast<double>(n) / v.window_s : 0;
    v.rates.push_back(std::move(r));
  }
  std::stable_sort(v.rates.begin(), v.rates.end(),
                   [](const Rate& a, const Rate& b) { return a.entries > b.entries; });

  const LeaseState lease = lease_state();
  v.drain_state = lease.alive ? "running" : lease.held ? "held" : "none";
  v.drain_pid = lease.alive || lease.held ? lease.pid : 0;
  if (lease.alive) {
    const std::vector<EntryView> unread =
        entries_from_mark(all, now.copy.begin, now.copy.end, now.copy.read_mark);
    v.lag_entries = unread.size();
    if (!unread.empty())
      if (const auto ts = epoch_us(unread.front().sec(), unread.front().usec()))
        v.lag_s = std::max(0.0, static_cast<double>(now.at_us - *ts) / 1e6);
    if (unread.empty()) v.lag_s = 0.0;
  }
  v.overrun_count = now.overruns;
  v.lost_at_least = at_least_so_far;
  v.lost_since_start = lost_so_far;
  if (before != nullptr) {
    bool at_least = false;
    const std::uint64_t lost = lost_between(before->overruns, now.overruns, at_least);
    const double span = static_cast<double>(now.at_us - before->at_us) / 1e6;
    v.lost_per_s = span > 0 ? static_cast<double>(lost) / span : 0;
  }
  v.throttle = now.throttle;
  v.memcalls = now.memcalls;
  v.criteria = now.criteria;
  return v;
}

json view_json(const View& v) {
  json j;
  j["time"] = iso8601(v.at_us, false).value_or("");
  j["ts_us"] = v.at_us;
  j["window_s"] = v.window_s;
  j["window_cut"] = v.window_cut;
  json m;
  m["capacity"] = v.capacity;
  m["used"] = v.used;
  m["entries"] = v.entries;
  m["entries_per_s"] = v.entries_per_s;
  m["bytes_per_s"] = v.bytes_per_s;
  m["holds_s"] = v.holds_s ? json(*v.holds_s) : json(nullptr);
  m["wraps_in_s"] = v.wraps_in_s ? json(*v.wraps_in_s) : json(nullptr);
  j["main"] = m;
  json d;
  d["state"] = v.drain_state;
  d["pid"] = v.drain_pid != 0 ? json(v.drain_pid) : json(nullptr);
  d["lag_entries"] = v.lag_entries;
  d["lag_s"] = v.lag_s ? json(*v.lag_s) : json(nullptr);
  d["overrun_count"] = v.overrun_count;
  d["lost_since_start"] = v.lost_since_start;
  d["lost_at_least"] = v.lost_at_least;
  d["lost_per_s"] = v.lost_per_s;
  j["drain"] = d;
  j["throttle"] = v.throttle;
  j["trace_mem_calls"] = v.memcalls;
  j["criteria"] = v.criteria;
  json rates = json::array();
  for (const Rate& r : v.rates)
    rates.push_back({{"component", r.component},
                     {"class", r.cls},
                     {"pid", r.pid},
                     {"process", r.process.empty() ? json(nullptr) : json(r.process)},
                     {"entries", r.entries},
                     {"entries_per_s", r.per_s}});
  j["rates"] = rates;
  return j;
}

std::string seconds_text(const std::optional<double>& s) {
  if (!s) return "-";
  char t[32];
  if (*s >= 100)
    std::snprintf(t, sizeof t, "%.0f s", *s);
  else
    std::snprintf(t, sizeof t, "%.2f s", *s);
  return t;
}

// The frame as lines of text: a head, then the table of rates.
std::vector<std::string> view_lines(const View& v, std::size_t max_rows) {
  std::vector<std::string> out;
  char line[512];
  std::snprintf(line, sizeof line, "quavtrac top  %s  on %s  (rates over %.2f s%s)",
                iso8601(v.at_us, false).value_or("?").c_str(), host_name().c_str(), v.window_s,
                v.window_cut ? ", all the ring holds" : "");
  out.push_back(line);
  std::snprintf(line, sizeof line,
                "main buffer: %u of %u bytes, %llu entries; %.1f entries/s, %.1f KiB/s; holds "
                "%s at this rate%s%s",
                v.used, v.capacity, static_cast<unsigned long long>(v.entries), v.entries_per_s,
                v.bytes_per_s / 1024, seconds_text(v.holds_s).c_str(),
                v.wraps_in_s ? ", full in " : "",
                v.wraps_in_s ? seconds_text(v.wraps_in_s).c_str() : "");
  out.push_back(line);
  if (v.drain_state == "running")
    std::snprintf(line, sizeof line,
                  "drain: running (pid %d), lag %llu entries (%s); lost %s%llu since top began "
                  "(%.1f/s), overrun_count %u",
                  static_cast<int>(v.drain_pid), static_cast<unsigned long long>(v.lag_entries),
                  seconds_text(v.lag_s).c_str(), v.lost_at_least ? "at least " : "",
                  static_cast<unsigned long long>(v.lost_since_start), v.lost_per_s,
                  v.overrun_count);
  else
    std::snprintf(
        line, sizeof line, "drain: %s%s; entries evicted unread: overrun_count %u (%.1f/s)",
        v.drain_state.c_str(),
        v.drain_state == "held" ? (" (pid " + std::to_string(v.drain_pid) + " ended)").c_str()
                                : " (nothing keeps what the ring evicts)",
        v.overrun_count, v.lost_per_s);
  out.push_back(line);
  std::string crit = "criteria:";
  for (const json& c : v.criteria) {
    crit += "  " + c["line"].dump() + " " + c["prefix"].get<std::string>() + " " +
            c["flags"].get<std::string>();
    if (c["pid"].get<std::int64_t>() != 0) crit += " --pid " + c["pid"].dump();
    if (c["tid"].get<std::int64_t>() != 0) crit += " --tid " + c["tid"].dump();
  }
  if (v.criteria.empty()) crit += "  none in use";
  out.push_back(std::string("throttle ") + (v.throttle ? "on" : "off") + ", memcalls " +
                (v.memcalls ? "on" : "off") + "; " + crit);
  out.emplace_back();
  std::snprintf(line, sizeof line, "%12s  %-9s %-5s %10s  %s", "ENTRIES/S", "COMPONENT", "CLASS",
                "PID", "PROCESS");
  out.push_back(line);
  for (std::size_t i = 0; i < v.rates.size() && i < max_rows; ++i) {
    const Rate& r = v.rates[i];
    std::snprintf(line, sizeof line, "%12.1f  %-9s %-5s %10lld  %s", r.per_s,
                  r.component.empty() ? "-" : r.component.c_str(),
                  r.cls.empty() ? "-" : r.cls.c_str(), static_cast<long long>(r.pid),
                  r.process.empty() ? "-" : r.process.c_str());
    out.push_back(line);
  }
  if (v.rates.size() > max_rows)
    out.push_back("  ... " + std::to_string(v.rates.size() - max_rows) + " more");
  return out;
}

// Samples every interval and hands each view to `show`; false from `wait`
// (which waits one interval) or from `show` ends.
template <class Wait, class Show>
void run_views(xtr_hdr* h, unsigned interval_ms, Wait&& wait, Show&& show) {
  Sample before = take_sample(h);
  std::uint64_t lost = 0;
  bool at_least = false;
  for (;;) {
    if (!wait() || g_stop_signal != 0) return;
    Sample now = take_sample(h);
    lost += lost_between(before.overruns, now.overruns, at_least);
    const View v = compute(now, &before, lost, at_least, interval_ms);
    if (!show(v)) return;
    before = std::move(now);
  }
}

// The curses screen, restored however the command ends.
class Screen {
 public:
  // newterm, not initscr: a terminal that curses does not know (TERM unset
  // or without its terminfo entry) is an error here, not an exit.
  Screen() : screen_(::newterm(nullptr, stdout, stdin)) {
    if (screen_ == nullptr)
      throw Error(kExitFailure, std::string("cannot draw on this terminal (TERM=") +
                                    (std::getenv("TERM") != nullptr ? std::getenv("TERM") : "") +
                                    "): use --once or --format json");
    ::cbreak();
    ::noecho();
    ::curs_set(0);
    ::keypad(stdscr, TRUE);
  }
  ~Screen() {
    ::endwin();
    ::delscreen(screen_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Draws the lines.
  void draw(const std::vector<std::string>& lines) {
    ::werase(stdscr);
    int rows = 0, cols = 0;
    getmaxyx(stdscr, rows, cols);
    for (int i = 0; i < rows && static_cast<std::size_t>(i) < lines.size(); ++i) {
      if (i == 5) ::wattron(stdscr, A_BOLD);
      ::mvwaddnstr(stdscr, i, 0, lines[static_cast<std::size_t>(i)].c_str(), cols);
      if (i == 5) ::wattroff(stdscr, A_BOLD);
    }
    ::wrefresh(stdscr);
  }
  // Waits `ms` for the next frame; false when q is pressed.  A resize or
  // another key redraws at the next frame.
  static bool wait(unsigned ms) {
    const std::int64_t until = now_us() + static_cast<std::int64_t>(ms) * 1000;
    for (;;) {
      const std::int64_t left = until - now_us();
      if (left <= 0 || g_stop_signal != 0) return g_stop_signal == 0;
      ::wtimeout(stdscr, static_cast<int>(std::max<std::int64_t>(1, left / 1000)));
      const int key = ::wgetch(stdscr);
      if (key == 'q' || key == 'Q') return false;
    }
  }
  [[nodiscard]] static std::size_t rows() { return static_cast<std::size_t>(std::max(LINES, 8)); }

 private:
  SCREEN* screen_;
};

}  // namespace

int run_top(const TopOptions& o) {
  install_stop_handlers();
  const Segment seg = open_segment();
  const bool json_out = o.format == "json";
  const bool screen = !o.once && !json_out && ::isatty(STDOUT_FILENO) != 0;
  if (screen) {
    Screen s;
    // The first frame at once, from one copy (no loss rate yet).
    Sample first = take_sample(seg.h);
    s.draw(view_lines(compute(first, nullptr, 0, false, o.interval_ms), Screen::rows() - 7));
    run_views(
        seg.h, o.interval_ms, [&] { return Screen::wait(o.interval_ms); },
        [&](const View& view) {
          s.draw(view_lines(view, Screen::rows() - 7));
          return true;
        });
    return kExitOk;
  }
  StdoutStream out;
  const auto pause = [&] {
    sleep_ms(o.interval_ms);
    return true;
  };
  run_views(seg.h, o.interval_ms, pause, [&](const View& v) {
    if (json_out) {
      out.write(json_line(view_json(v)));
    } else {
      std::string text;
      for (const std::string& l : view_lines(v, SIZE_MAX)) text += l + "\n";
      out.write(text + (o.once ? "" : "\n"));
    }
    out.flush();
    return !o.once && !out.closed();
  });
  out.finish();
  return kExitOk;
}

}  // namespace qtool
