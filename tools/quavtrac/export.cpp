// quavtrac export --format chrome: the main buffer, a component buffer or a
// drained file as a Trace Event file.
//
// Every entry becomes an instant event on the track of its process and
// thread, named by its component, with its class, text and ring as
// arguments; metadata events name the tracks after the process name and the
// host.  A loss report of a drained file becomes a global instant event
// "entries lost".  The live ring is sorted by time stamp (its entries are in
// the order of their appends, not of their stamps); a drained file is
// written as it is read, so that it needs no more memory than its longest
// line, unless --sort or --lines ask for the whole of it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

using json = nlohmann::ordered_json;

namespace {

class EventWriter {
 public:
  explicit EventWriter(const std::string& path) {
    if (!path.empty()) file_.emplace(path, 0, 0, true);
    put("{\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n");
  }

  void entry(const Record& r) {
    const std::optional<std::int64_t> ts = epoch_us(r.sec, r.usec);
    if (!ts) {
      ++skipped_;
      return;
    }
    json ev;
    const std::string component = component_of(r.text);
    ev["name"] = component.empty() ? std::string("(no component)") : component;
    ev["cat"] = class_of(r.text);
    ev["ph"] = "i";
    ev["s"] = "t";
    ev["ts"] = *ts;
    ev["pid"] = r.pid;
    ev["tid"] = r.tid;
    ev["args"] = {{"class", class_of(r.text)}, {"text", r.text}, {"ring", r.ring}};
    event(ev);
    threads_.insert({r.pid, r.tid});
    Process& p = processes_[r.pid];
    if (p.name.empty()) p.name = r.process;
    if (p.host.empty()) p.host = r.host;
  }

  void lost(std::int64_t ts, std::uint64_t count, bool at_least) {
    json ev;
    ev["name"] = "entries lost";
    ev["ph"] = "i";
    ev["s"] = "g";
    ev["ts"] = ts;
    ev["pid"] = 0;
    ev["tid"] = 0;
    ev["args"] = {{"count", count}, {"at_least", at_least}};
    event(ev);
  }

  // Names the tracks and closes the file.
  void finish() {
    for (const auto& [pid, p] : processes_) {
      std::string name = p.name.empty() ? "pid " + std::to_string(pid)
                                        : p.name + " (pid " + std::to_string(pid) + ")";
      if (!p.host.empty()) name += " on " + p.host;
      event({{"name", "process_name"},
             {"ph", "M"},
             {"pid", pid},
             {"tid", 0},
             {"args", {{"name", name}}}});
    }
    for (const auto& [pid, tid] : threads_)
      event({{"name", "thread_name"},
             {"ph", "M"},
             {"pid", pid},
             {"tid", tid},
             {"args", {{"name", "tid " + std::to_string(tid)}}}});
    put("\n]}\n");
    if (file_) file_->sync();
    out_.finish();
    if (skipped_ != 0)
      std::fprintf(stderr, "quavtrac: %zu entries with a time stamp out of range left out\n",
                   skipped_);
  }

 private:
  struct Process {
    std::string name;
    std::string host;
  };

  void event(const json& ev) {
    std::string line = json_line(ev);
    line.pop_back();
    put(first_ ? line : ",\n" + line);
    first_ = false;
  }

  void put(const std::string& bytes) {
    if (file_) {
      file_->line(bytes);
      if (++queued_ % 1024 == 0) file_->flush();
    } else {
      out_.write(bytes);
    }
  }

  std::optional<OutputFile> file_;
  StdoutStream out_;
  std::set<std::pair<std::int64_t, std::int64_t>> threads_;
  std::map<std::int64_t, Process> processes_;
  bool first_ = true;
  std::size_t skipped_ = 0;
  std::size_t queued_ = 0;
};

bool earlier(const Record& a, const Record& b) {
  return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
}

// ---- the line formats, read without a backtracking matcher ----------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `n` decimal digits at line[at]; false when they are not there.
bool read_decimal(const std::string& line, std::size_t at, std::size_t n, std::int64_t& out) {
  if (at + n > line.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_digit(line[at + i])) return false;
    out = out * 10 + (line[at + i] - '0');
  }
  return true;
}

// 8 to 16 hexadecimal digits at line[at], ended by `stop`; the low 32 bits,
// sign-extended.  Advances `at` past the stop character.
bool read_id(const std::string& line, std::size_t& at, char stop, std::int64_t& out) {
  std::uint64_t v = 0;
  std::size_t n = 0;
  for (; at + n < line.size() && hex_value(line[at + n]) >= 0; ++n) {
    if (n == 16) return false;
    v = v << 4 | static_cast<unsigned>(hex_value(line[at + n]));
  }
  if (n < 8 || at + n >= line.size() || line[at + n] != stop) return false;
  at += n + 1;
  out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return true;
}

// "PPPPPPPP:TTTTTTTT text" at line[at].
bool read_ids_and_text(const std::string& line, std::size_t at, Record& r) {
  if (!read_id(line, at, ':', r.pid) || !read_id(line, at, ' ', r.tid)) return false;
  r.text = unescape_text(std::string_view(line).substr(at));
  return true;
}

std::string hex_decode(const std::string& hex, bool& ok) {
  std::string out;
  ok = hex.size() % 2 == 0;
  for (std::size_t i = 0; ok && i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    ok = hi >= 0 && lo >= 0;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

ParsedLine DrainedLineParser::parse(const std::string& line) {
  ParsedLine p;
  Record& r = p.record;
  auto entry = [&]() -> ParsedLine& {
    r.ring = r.ring.empty() ? "main" : r.ring;
    p.kind = ParsedLine::Kind::Entry;
    last_ts_ = epoch_us(r.sec, r.usec).value_or(last_ts_);
    return p;
  };

  if (!line.empty() && line[0] == '{') {
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) return p;
    auto integer = [&](const char* k) { return j.contains(k) && j[k].is_number_integer(); };
    auto string = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
    if (j.contains("lost") && j["lost"].is_number_unsigned() && integer("ts_us")) {
      p.kind = ParsedLine::Kind::Lost;
      p.lost = j["lost"].get<std::uint64_t>();
      p.lost_at_least = j.contains("lost_at_least") && j["lost_at_least"].is_boolean() &&
                        j["lost_at_least"].get<bool>();
      p.lost_ts_us = j["ts_us"].get<std::int64_t>();
      return p;
    }
    if (!integer("ts_us") || !string("text") || !integer("pid") || !integer("tid")) return p;
    const std::int64_t us = j["ts_us"].get<std::int64_t>();
    r.sec = us / 1'000'000;
    r.usec = us % 1'000'000;
    r.pid = j["pid"].get<std::int64_t>();
    r.tid = j["tid"].get<std::int64_t>();
    r.text = j["text"].get<std::string>();
    if (string("text_hex")) {
      bool ok = false;
      std::string bytes = hex_decode(j["text_hex"].get<std::string>(), ok);
      if (ok) r.text = std::move(bytes);
    }
    r.ring = string("ring") ? j["ring"].get<std::string>() : "main";
    if (string("process")) r.process = j["process"].get<std::string>();
    if (string("host")) r.host = j["host"].get<std::string>();
    return entry();
  }

  // The fetched line: "SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text".
  if (line.size() > 18 && line[10] == '.' && line[17] == ' ' && read_decimal(line, 0, 10, r.sec) &&
      read_decimal(line, 11, 6, r.usec) && read_ids_and_text(line, 18, r))
    return entry();

  // An ISO 8601 stamp, or the printed line's local "%F@%T", then ".UUUUUU"
  // (part of the ISO stamp), the ids and the text.
  const std::size_t blank = line.find(' ');
  if (blank != std::string::npos && blank >= 19 && line.size() > 10 && line[4] == '-' &&
      line[7] == '-') {
    std::string stamp = line.substr(0, blank);
    if (stamp[10] == '@') {
      stamp[10] = 'T';  // the printed line: local time without an offset
    } else if (stamp[10] != 'T') {
      stamp.clear();
    }
    if (!stamp.empty()) {
      try {
        const std::int64_t us = parse_time_arg(stamp, 0);
        r.sec = us / 1'000'000;
        r.usec = us % 1'000'000;
        if (read_ids_and_text(line, blank + 1, r)) return entry();
      } catch (const Error&) {
      }
    }
  }

  // "N entries lost" or "N or more entries lost".
  std::int64_t n = 0;
  std::size_t digits = 0;
  while (digits < line.size() && digits < 20 && is_digit(line[digits])) ++digits;
  if (digits > 0 && digits <= 19 && read_decimal(line, 0, digits, n)) {
    const std::string rest = line.substr(digits);
    if (rest == " entries lost" || rest == " or more entries lost") {
      p.kind = ParsedLine::Kind::Lost;
      p.lost = static_cast<std::uint64_t>(n);
      p.lost_at_least = rest != " entries lost";
      p.lost_ts_us = last_ts_;
    }
  }
  return p;
}

int run_export(const ExportOptions& o) {
  std::vector<Record> kept;  // when the records are sorted or cut to the newest N
  const bool buffered = o.input.empty() || o.sort || o.lines != 0;

  std::optional<EventWriter> out;
  if (!o.input.empty()) {
    std::ifstream in(o.input);
    if (!in) throw Error(kExitFailure, errno_text("cannot open " + o.input));
    out.emplace(o.output);
    DrainedLineParser parser;
    std::string line;
    std::size_t other = 0;
    while (std::getline(in, line)) {
      const ParsedLine p = parser.parse(line);
      switch (p.kind) {
        case ParsedLine::Kind::Entry:
          if (!o.filter.matches(p.record)) break;
          if (!buffered) {
            out->entry(p.record);
          } else {
            kept.push_back(p.record);
          }
          break;
        case ParsedLine::Kind::Lost: out->lost(p.lost_ts_us, p.lost, p.lost_at_least); break;
        case ParsedLine::Kind::Other: ++other; break;
      }
    }
    if (in.bad()) throw Error(kExitFailure, errno_text("cannot read " + o.input));
    if (other != 0)
      std::fprintf(stderr, "quavtrac: %zu lines of %s are not entries and were left out\n", other,
                   o.input.c_str());
  } else {
    const Segment s = open_segment();
    RingCopy copy = snapshot_ring(s.h, o.ring);
    for (const EntryView& e : copy.entries())
      if (o.filter.matches(e)) kept.push_back(to_record(e, copy.name));
    out.emplace(o.output);
  }
  if (buffered) {
    if (o.lines != 0 && kept.size() > o.lines)
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(o.lines));
    if (o.input.empty() || o.sort) std::stable_sort(kept.begin(), kept.end(), earlier);
    for (const Record& r : kept) out->entry(r);
  }
  out->finish();
  return kExitOk;
}

void export_records(const std::vector<Record>& records, const std::string& output) {
  EventWriter out(output);
  for (const Record& r : records) out.entry(r);
  out.finish();
}

}  // namespace qtool
