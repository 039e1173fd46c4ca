// quavtrac export --format chrome: the main buffer, a component buffer or a
// drained file as a Trace Event file.
//
// Every entry becomes an instant event on the track of its process and
// thread, named by its component, with its class, text and ring as
// arguments; metadata events name the tracks after the process name and the
// host, and each thread after its name while the process lives.  A pair of
// entries of one component on one thread whose messages are "begin NAME"
// and "end NAME" (the end may go on: "end NAME: 200 OK") also becomes a
// duration slice NAME, so that requests show as slices.  A loss report of a
// drained file becomes a global instant event "entries lost".  The live ring is sorted by time
// stamp (its entries are in the order of their appends, not of their stamps); a drained file is
// written as it is read, so that it needs no more memory than its longest
// line, unless --sort or --lines ask for the whole of it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "drained_input.hpp"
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
    slice(r, component, *ts);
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
             {"args", {{"name", thread_name(pid, tid)}}}});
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

  // A "begin NAME" waiting for its "end NAME".
  struct Open {
    std::string name;
    std::int64_t ts = 0;
    std::string text;
  };
  // Open slices of one thread and component, innermost last; bounded, so a
  // flood of begins without ends costs no more than this many each.
  static constexpr std::size_t kMostOpen = 256;

  // The message of a text: after the head, its colon and one blank.
  static std::string_view message_of(std::string_view text) {
    if (text.size() <= 8) return {};
    text.remove_prefix(8);
    if (text.front() == ':') text.remove_prefix(1);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
  }

  // "begin NAME" opens a slice; "end NAME", "end NAME: ...", "end NAME ..."
  // closes the innermost open slice NAME of the thread and component, and
  // "end" alone the innermost of any name.
  void slice(const Record& r, const std::string& component, std::int64_t ts) {
    const std::string_view m = message_of(r.text);
    std::vector<Open>& open = open_[{r.pid, r.tid, component}];
    if (m.starts_with("begin ") && m.size() > 6) {
      if (open.size() == kMostOpen) open.erase(open.begin());
      open.push_back({std::string(m.substr(6)), ts, r.text});
      return;
    }
    if (m != "end" && !m.starts_with("end ")) return;
    const std::string_view rest = m.size() > 4 ? m.substr(4) : std::string_view();
    for (std::size_t i = open.size(); i-- > 0;) {
      const std::string& name = open[i].name;
      const bool match =
          rest.empty() || rest == name ||
          (rest.starts_with(name) &&
           (rest[name.size()] == ' ' || rest[name.size()] == ':' || rest[name.size()] == ','));
      if (!match) continue;
      event({{"name", name},
             {"cat", component},
             {"ph", "X"},
             {"ts", open[i].ts},
             {"dur", std::max<std::int64_t>(0, ts - open[i].ts)},
             {"pid", r.pid},
             {"tid", r.tid},
             {"args", {{"begin", open[i].text}, {"end", r.text}}}});
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }

  // "NAME (tid N)" with the thread's name while its process lives (the one
  // that wrote the entries: the name the records carry is the name it has
  // now), else "tid N".
  std::string thread_name(std::int64_t pid, std::int64_t tid) const {
    const std::string fallback = "tid " + std::to_string(tid);
    const auto p = processes_.find(pid);
    if (p == processes_.end() || p->second.name.empty() || pid <= 0 || tid <= 0 ||
        process_name(pid) != p->second.name)
      return fallback;
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm";
    std::string name;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
      char b[64] = {};
      if (std::fgets(b, sizeof b, f) != nullptr) name = b;
      std::fclose(f);
    }
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name.empty() ? fallback : escape_text(name) + " (tid " + std::to_string(tid) + ")";
  }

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
  std::map<std::tuple<std::int64_t, std::int64_t, std::string>, std::vector<Open>> open_;
  std::map<std::int64_t, Process> processes_;
  bool first_ = true;
  std::size_t skipped_ = 0;
  std::size_t queued_ = 0;
};

bool earlier(const Record& a, const Record& b) {
  return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
}

}  // namespace

namespace {

// Says on standard error when the live ring no longer holds the start of
// the window that --since asks for: its oldest entry is later, so the export
// begins there and not at the window's start.
void warn_window_start(const RingCopy& copy, const std::vector<EntryView>& all,
                       const Filter& filter) {
  if (!filter.since_us) return;
  std::optional<std::int64_t> oldest;
  for (const EntryView& e : all)
    if (const auto ts = epoch_us(e.sec(), e.usec()); ts && (!oldest || *ts < *oldest)) oldest = ts;
  if (!oldest || *oldest <= *filter.since_us) return;
  const std::string at = iso8601(*oldest, false).value_or(std::to_string(*oldest) + " us");
  const std::string since = iso8601(*filter.since_us, false).value_or("--since");
  std::fprintf(stderr,
               "quavtrac: the %s ring holds entries from %s on, %.3f s after the window's start "
               "(%s): the entries before were evicted; a drain keeps them (quavtrac drain -o "
               "FILE, then export -i FILE)\n",
               std::string(ring_label(copy.name)).c_str(), at.c_str(),
               static_cast<double>(*oldest - *filter.since_us) / 1e6, since.c_str());
}

}  // namespace

int run_export(const ExportOptions& o) {
  std::vector<Record> kept;  // when the records are sorted or cut to the newest N
  const bool buffered = o.inputs.empty() || o.sort || o.lines != 0;

  std::optional<EventWriter> out;
  if (!o.inputs.empty()) {
    const DrainedFileSet set = open_drained_inputs(o.inputs);
    DrainedReader reader(set);
    out.emplace(o.output);
    DrainedLine line;
    while (reader.next(line)) {
      const ParsedLine& p = line.parsed;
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
        case ParsedLine::Kind::Other: break;
      }
    }
    if (reader.other_lines() != 0)
      std::fprintf(stderr, "quavtrac: %llu lines of the input are not entries and were left out\n",
                   static_cast<unsigned long long>(reader.other_lines()));
  } else {
    const Segment s = open_segment();
    RingCopy copy = snapshot_ring(s.h, o.ring);
    const std::vector<EntryView> all = copy.entries();
    warn_window_start(copy, all, o.filter);
    for (const EntryView& e : all)
      if (o.filter.matches(e)) kept.push_back(to_record(e, copy.name));
    out.emplace(o.output);
  }
  if (buffered) {
    if (o.lines != 0 && kept.size() > o.lines)
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(o.lines));
    if (o.inputs.empty() || o.sort) std::stable_sort(kept.begin(), kept.end(), earlier);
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
