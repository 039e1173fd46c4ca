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
#include <map>
#include <set>
#include <utility>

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
