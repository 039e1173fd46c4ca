// quavtrac export --format chrome: the main buffer, a component buffer or a
// drained file as a Trace Event file.
//
// Every entry becomes an instant event on the track of its process and
// thread, named by its component, with its class, text and ring as
// arguments; metadata events name the tracks.  A loss report of a drained
// file becomes a global instant event "entries lost".  Events are written as
// they are read, so a large drained file needs no more memory than its
// longest line.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <utility>

#include "commands.hpp"
#include "tool.hpp"

namespace qtool {

using json = nlohmann::ordered_json;

namespace {

class EventWriter {
 public:
  EventWriter(const std::string& path) {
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
  }

  void lost(std::int64_t ts, std::uint64_t count) {
    json ev;
    ev["name"] = "entries lost";
    ev["ph"] = "i";
    ev["s"] = "g";
    ev["ts"] = ts;
    ev["pid"] = 0;
    ev["tid"] = 0;
    ev["args"] = {{"count", count}};
    event(ev);
  }

  // Names the tracks and closes the file.
  void finish() {
    std::set<std::int64_t> processes;
    for (const auto& [pid, tid] : threads_) {
      if (processes.insert(pid).second)
        event({{"name", "process_name"}, {"ph", "M"}, {"pid", pid}, {"tid", 0},
               {"args", {{"name", "pid " + std::to_string(pid)}}}});
      event({{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid},
             {"args", {{"name", "tid " + std::to_string(tid)}}}});
    }
    put("\n]}\n");
    if (file_) {
      file_->sync();
    } else if (std::fflush(stdout) != 0) {
      throw Error(kExitFailure, errno_text("cannot write the output"));
    }
    if (skipped_ != 0)
      std::fprintf(stderr, "quavtrac: %zu entries with a time stamp out of range left out\n",
                   skipped_);
  }

 private:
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
    } else if (!write_stdout(bytes)) {
      throw Error(kExitFailure, errno_text("cannot write the output"));
    }
  }

  std::optional<OutputFile> file_;
  std::set<std::pair<std::int64_t, std::int64_t>> threads_;
  bool first_ = true;
  std::size_t skipped_ = 0;
  std::size_t queued_ = 0;
};

// One line of a drained file back as a record: a JSON Lines object, a
// fetched line, or a printed line with a local time stamp.  Loss reports of
// JSON Lines come back through `lost`.
struct LineParser {
  std::regex fetched{R"(^(\d{10})\.(\d{6}) ([0-9A-F]{8}):([0-9A-F]{8}) (.*)$)"};
  std::regex printed{
      R"(^(\d{4})-(\d{2})-(\d{2})@(\d{2}):(\d{2}):(\d{2})\.(\d{6}) ([0-9A-F]{8,16}):([0-9A-F]{8,16}) (.*)$)"};
  std::regex lost_line{R"(^(\d{1,10}) entries lost$)"};
  std::int64_t last_ts = 0;  // a text loss report takes the time of the entry before it

  enum class Kind { Entry, Lost, Other };

  Kind parse(const std::string& line, Record& r, std::int64_t& lost_ts, std::uint64_t& lost) {
    if (!line.empty() && line[0] == '{') {
      const json j = json::parse(line, nullptr, false);
      if (!j.is_object()) return Kind::Other;
      if (j.contains("lost") && j["lost"].is_number_unsigned() && j.contains("ts_us") &&
          j["ts_us"].is_number_integer()) {
        lost = j["lost"].get<std::uint64_t>();
        lost_ts = j["ts_us"].get<std::int64_t>();
        return Kind::Lost;
      }
      if (!j.contains("ts_us") || !j["ts_us"].is_number_integer() || !j.contains("text") ||
          !j["text"].is_string() || !j.contains("pid") || !j["pid"].is_number_integer() ||
          !j.contains("tid") || !j["tid"].is_number_integer())
        return Kind::Other;
      const std::int64_t us = j["ts_us"].get<std::int64_t>();
      r.sec = us / 1'000'000;
      r.usec = us % 1'000'000;
      r.pid = j["pid"].get<std::int64_t>();
      r.tid = j["tid"].get<std::int64_t>();
      r.text = j["text"].get<std::string>();
      r.ring = j.contains("ring") && j["ring"].is_string() ? j["ring"].get<std::string>() : "main";
      last_ts = us;
      return Kind::Entry;
    }
    std::smatch m;
    if (std::regex_match(line, m, fetched)) {
      r.sec = std::stoll(m[1]);
      r.usec = std::stoll(m[2]);
      r.pid = static_cast<std::int32_t>(std::stoul(m[3], nullptr, 16));
      r.tid = static_cast<std::int32_t>(std::stoul(m[4], nullptr, 16));
      r.text = m[5];
      r.ring = "main";
      last_ts = epoch_us(r.sec, r.usec).value_or(last_ts);
      return Kind::Entry;
    }
    if (std::regex_match(line, m, printed)) {
      std::tm tmv{};
      tmv.tm_year = std::stoi(m[1]) - 1900;
      tmv.tm_mon = std::stoi(m[2]) - 1;
      tmv.tm_mday = std::stoi(m[3]);
      tmv.tm_hour = std::stoi(m[4]);
      tmv.tm_min = std::stoi(m[5]);
      tmv.tm_sec = std::stoi(m[6]);
      tmv.tm_isdst = -1;
      r.sec = static_cast<std::int64_t>(std::mktime(&tmv));
      r.usec = std::stoll(m[7]);
      r.pid = static_cast<std::int32_t>(std::stoull(m[8], nullptr, 16));
      r.tid = static_cast<std::int32_t>(std::stoull(m[9], nullptr, 16));
      r.text = m[10];
      r.ring = "main";
      last_ts = epoch_us(r.sec, r.usec).value_or(last_ts);
      return Kind::Entry;
    }
    if (std::regex_match(line, m, lost_line)) {
      lost = std::stoull(m[1]);
      lost_ts = last_ts;
      return Kind::Lost;
    }
    return Kind::Other;
  }
};

}  // namespace

int run_export(const ExportOptions& o) {
  if (!o.input.empty()) {
    std::ifstream in(o.input);
    if (!in) throw Error(kExitFailure, errno_text("cannot open " + o.input));
    EventWriter out(o.output);
    LineParser parser;
    std::string line;
    std::size_t other = 0;
    while (std::getline(in, line)) {
      Record r;
      std::int64_t lost_ts = 0;
      std::uint64_t lost = 0;
      switch (parser.parse(line, r, lost_ts, lost)) {
        case LineParser::Kind::Entry:
          if (o.filter.matches(r.pid, r.tid, r.text)) out.entry(r);
          break;
        case LineParser::Kind::Lost: out.lost(lost_ts, lost); break;
        case LineParser::Kind::Other: ++other; break;
      }
    }
    if (in.bad()) throw Error(kExitFailure, errno_text("cannot read " + o.input));
    out.finish();
    if (other != 0)
      std::fprintf(stderr, "quavtrac: %zu lines of %s are not entries and were left out\n", other,
                   o.input.c_str());
    return kExitOk;
  }

  const Segment s = open_segment();
  RingCopy copy = snapshot_ring(s.h, o.ring);
  const std::vector<EntryView> all = copy.entries();
  EventWriter out(o.output);
  for (const EntryView& e : all)
    if (o.filter.matches(e)) out.entry(to_record(e, copy.name));
  out.finish();
  return kExitOk;
}

void export_records(const std::vector<Record>& records, const std::string& output) {
  EventWriter out(output);
  for (const Record& r : records) out.entry(r);
  out.finish();
}

}  // namespace qtool
