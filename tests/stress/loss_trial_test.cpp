// The loss trial: no entry is lost without the record saying so.
//
// Four writers trace numbered entries ("TRL    T:w=<k> n=<i>") at steady
// rates with bursts flat out; a drain writes them to a file, two followers
// to files of their own (JSON Lines and the Journal Export Format), while
// the drain is killed (SIGKILL, SIGTERM), run from "cron" with --once while
// it is down, restarted, and its file rotated by logrotate in its modes:
// create 0640, create 0664 (a new file the drain refuses, so it writes on
// into the one it has), copytruncate and nocreate.  Afterwards every output
// (the drained files in text and JSON Lines, the follower streams, and the
// trace-viewer export of the drained files) is checked per writer against
// the writers' own counts: every missing entry must lie inside an announced
// gap (a loss report between the writer's entries before and after it), an
// exact count must be at least the gap it covers, and every count claimed as
// a lower bound must hold.  The table of the run goes to standard output.
//
// A second trial runs the same writers into a drain to an OpenTelemetry
// collector (an in-process receiver) that refuses, drops connections, goes
// away and answers slowly while the drain is killed and restarted, and
// checks the records the collector took in the same way.
//
// Short by default; QTR_STRESS_TRIAL_SECONDS makes it longer.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>

#include "fetched_lines.hpp"
#include "harness.hpp"
#include "otlp_receiver.hpp"
#include "records.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;
namespace hdr = quavtrac::hdr;

constexpr int kWriters = 4;

using qtr_test::read_file;

// ---- the streams -------------------------------------------------------------------

struct Item {
  bool loss = false;
  std::int64_t pid = 0;
  std::int64_t seq = 0;
  std::uint64_t count = 0;
  bool at_least = false;
};
using Stream = std::vector<Item>;

// "w=<k> n=<i>" in a text: the sequence number, or -1.
std::int64_t trial_seq(std::string_view text) {
  const std::size_t at = text.find("TRL    T:w=");
  if (at == std::string_view::npos) return -1;
  const std::size_t n = text.find(" n=", at);
  if (n == std::string_view::npos) return -1;
  return std::atoll(std::string(text.substr(n + 3)).c_str());
}

// A drained file: text lines (fetched line or loss report) or JSON Lines.
void parse_drained(const std::string& text, Stream& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '{') {
      const json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // a line cut by the kill of its writer
      if (j.contains("lost")) {
        out.push_back({true, 0, 0, j["lost"].get<std::uint64_t>(), j["lost_at_least"].get<bool>()});
      } else if (j.contains("text")) {
        const std::int64_t seq = trial_seq(j["text"].get<std::string>());
        if (seq >= 0) out.push_back({false, j["pid"].get<std::int64_t>(), seq, 0, false});
      }
      continue;
    }
    const std::size_t lost = line.find(" entries lost");
    if (lost != std::string::npos && line.find(':') == std::string::npos) {
      const bool at_least = line.find(" or more entries lost") != std::string::npos;
      out.push_back({true, 0, 0, std::stoull(line), at_least});
      continue;
    }
    // SSSSSSSSSS.UUUUUU PPPPPPPP:TTTTTTTT text
    const std::int64_t seq = trial_seq(line);
    if (seq < 0 || !qtr_test::has_head(line)) continue;
    const auto pid = static_cast<std::int32_t>(qtr_test::fetched_pid(line));
    out.push_back({false, pid, seq, 0, false});
  }
}

// A Journal Export Format stream (fields one a line, entries apart by an
// empty line; the trial's texts are plain, so no binary field occurs).
Stream parse_journal_export(const std::string& text) {
  Stream out;
  std::istringstream in(text);
  std::string line;
  std::map<std::string, std::string> f;
  auto end_entry = [&] {
    if (f.count("QUAVTRAC_LOST"))
      out.push_back(
          {true, 0, 0, std::stoull(f["QUAVTRAC_LOST"]), f["QUAVTRAC_LOST_AT_LEAST"] == "1"});
    else if (f.count("SYSLOG_PID") && f["QUAVTRAC_COMPONENT"] == "TRL")
      out.push_back(
          {false, std::stoll(f["SYSLOG_PID"]), trial_seq("TRL    T:" + f["MESSAGE"]), 0, false});
    f.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      end_entry();
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) f[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The trace-viewer export of drained files, in the order of the files.
void parse_trace_events(const std::string& text, Stream& out) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "the export is not JSON";
    return;
  }
  for (const json& ev : j["traceEvents"]) {
    if (ev["name"] == "entries lost") {
      out.push_back({true, 0, 0, ev["args"]["count"].get<std::uint64_t>(),
                     ev["args"]["at_least"].get<bool>()});
    } else if (ev["ph"] == "i" && ev.contains("args") && ev["args"].contains("text")) {
      const std::int64_t seq = trial_seq(ev["args"]["text"].get<std::string>());
      if (seq >= 0) out.push_back({false, ev["pid"].get<std::int64_t>(), seq, 0, false});
    }
  }
}

// The records a collector accepted, as one stream.  A request groups its
// records under one resource per writer; the order in which the drain
// queued them is that of observedTimeUnixNano, which the drain stamps as it
// queues a record, later than every record before it.  A record delivered
// twice (a drain killed before the collector's answer came) is there twice.
Stream parse_otlp(const std::vector<std::string>& bodies) {
  std::vector<std::pair<std::int64_t, Item>> all;
  for (const std::string& body : bodies) {
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded()) {
      ADD_FAILURE() << "a request body that is not JSON: " << body.substr(0, 200);
      continue;
    }
    for (const otlptest::Flat& f : otlptest::flatten({request})) {
      const auto attrs = otlptest::attributes(f.record.value("attributes", json::array()));
      const std::int64_t at = std::stoll(f.record["observedTimeUnixNano"].get<std::string>());
      const std::string text = f.record["body"]["stringValue"].get<std::string>();
      if (attrs.count("quavtrac.lost")) {
        all.emplace_back(
            at,
            Item{true, 0, 0, std::stoull(attrs.at("quavtrac.lost")["intValue"].get<std::string>()),
                 attrs.at("quavtrac.lost_at_least")["boolValue"].get<bool>()});
      } else if (attrs.count("quavtrac.component") &&
                 attrs.at("quavtrac.component")["stringValue"] == "TRL") {
        const std::int64_t seq = trial_seq("TRL    T:" + text);
        const std::int64_t pid =
            std::stoll(f.resource.at("process.pid")["intValue"].get<std::string>());
        if (seq >= 0) all.emplace_back(at, Item{false, pid, seq, 0, false});
      }
    }
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Stream out;
  out.reserve(all.size());
  for (const auto& [at, item] : all) out.push_back(item);
  return out;
}

// ---- the check -----------------------------------------------------------------------

struct Verdict {
  std::uint64_t seen = 0, missing = 0, duplicates = 0, unannounced = 0;
  std::uint64_t exact_reports = 0, at_least_reports = 0, exact_sum = 0, at_least_sum = 0;
  std::uint64_t undercounted = 0;  // missing beyond the exact counts of their gap
  std::uint64_t overclaimed = 0;   // lower bounds above what their gap lost
};

Verdict check(const Stream& s, const std::map<std::int64_t, std::int64_t>& written) {
  Verdict v;
  // The reports in stream order, and the groups of reports that one gap
  // spans (a gap of one writer between two of its entries is covered by
  // every report between them).
  std::vector<std::size_t> report_at;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i].loss) report_at.push_back(i);
  std::vector<std::size_t> parent(report_at.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::vector<std::uint64_t> missing_of(report_at.size(), 0);
  // Reports strictly after stream position `a` and before `b`: index range.
  auto reports_between = [&](std::size_t a_excl, std::size_t b_excl, bool from_start) {
    const auto lo = from_start ? report_at.begin()
                               : std::upper_bound(report_at.begin(), report_at.end(), a_excl);
    const auto hi = std::lower_bound(report_at.begin(), report_at.end(), b_excl);
    return std::make_pair(static_cast<std::size_t>(lo - report_at.begin()),
                          static_cast<std::size_t>(hi - report_at.begin()));
  };
  auto cover = [&](std::size_t lo, std::size_t hi, std::uint64_t gap) {
    if (lo >= hi) {
      v.unannounced += gap;
      if (std::getenv("QTR_TRIAL_DEBUG") != nullptr)
        std::printf("unannounced gap of %llu (reports %zu..%zu)\n",
                    static_cast<unsigned long long>(gap), lo, hi);
      return;
    }
    for (std::size_t r = lo + 1; r < hi; ++r) parent[find(r)] = find(lo);
    missing_of[find(lo)] += gap;
  };

  std::map<std::int64_t, std::int64_t> next;
  std::map<std::int64_t, std::size_t> last_pos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Item& it = s[i];
    if (it.loss) {
      (it.at_least ? v.at_least_reports : v.exact_reports)++;
      (it.at_least ? v.at_least_sum : v.exact_sum) += it.count;
      continue;
    }
    if (!written.count(it.pid)) continue;  // another process's entry
    ++v.seen;
    std::int64_t& n = next[it.pid];
    if (it.seq < n) {
      ++v.duplicates;
      continue;
    }
    if (it.seq > n) {
      if (std::getenv("QTR_TRIAL_DEBUG") != nullptr)
        std::printf("pid %lld: %lld..%lld missing before position %zu\n",
                    static_cast<long long>(it.pid), static_cast<long long>(n),
                    static_cast<long long>(it.seq - 1), i);
      const auto gap = static_cast<std::uint64_t>(it.seq - n);
      v.missing += gap;
      const bool first = !last_pos.count(it.pid);
      const auto [lo, hi] = reports_between(first ? 0 : last_pos[it.pid], i, first);
      cover(lo, hi, gap);
    }
    n = it.seq + 1;
    last_pos[it.pid] = i;
  }
  for (const auto& [pid, count] : written) {
    const std::int64_t n = next.count(pid) ? next[pid] : 0;
    if (count <= n) continue;
    const auto gap = static_cast<std::uint64_t>(count - n);
    v.missing += gap;
    const bool first = !last_pos.count(pid);
    const auto [lo, hi] = reports_between(first ? 0 : last_pos[pid], s.size(), first);
    cover(lo, hi, gap);
  }
  // Per group of reports: exact counts cover their gaps; lower bounds hold.
  // A group is exact when none of its reports is a lower bound, whatever the
  // bounds' sum ("0 or more" adds nothing to it).
  std::map<std::size_t, std::pair<std::uint64_t, std::uint64_t>> exact, at_least;  // sum, reports
  std::map<std::size_t, std::uint64_t> missing;
  for (std::size_t r = 0; r < report_at.size(); ++r) {
    const Item& it = s[report_at[r]];
    auto& group = (it.at_least ? at_least : exact)[find(r)];
    group.first += it.count;
    ++group.second;
    missing[find(r)] += missing_of[r];
  }
  for (const auto& [g, m] : missing) {
    const std::uint64_t e = exact[g].first, a = at_least[g].first;
    if (at_least[g].second == 0 && m > e) v.undercounted += m - e;
    if (a > m) v.overclaimed += a - m;
  }
  return v;
}

// The table of a run, one row an output, and the verdict on each: no
// entry missing outside an announced gap, no exact count below its gap, no
// lower bound above it by more than the run's own unnumbered entries.
void print_verdicts(const std::map<std::string, Stream>& streams,
                    const std::map<std::int64_t, std::int64_t>& written,
                    std::uint64_t own_entries) {
  std::printf(
      "| output | entries seen | missing | in announced gaps | unannounced | duplicates | "
      "exact reports (sum) | at-least reports (sum) | exact undercount | bounds above the gap |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& [name, s] : streams) {
    const Verdict v = check(s, written);
    std::printf(
        "| %s | %llu | %llu | %llu | %llu | %llu | %llu (%llu) | %llu (%llu) | %llu | %llu |\n",
        name.c_str(), static_cast<unsigned long long>(v.seen),
        static_cast<unsigned long long>(v.missing),
        static_cast<unsigned long long>(v.missing - v.unannounced),
        static_cast<unsigned long long>(v.unannounced),
        static_cast<unsigned long long>(v.duplicates),
        static_cast<unsigned long long>(v.exact_reports),
        static_cast<unsigned long long>(v.exact_sum),
        static_cast<unsigned long long>(v.at_least_reports),
        static_cast<unsigned long long>(v.at_least_sum),
        static_cast<unsigned long long>(v.undercounted),
        static_cast<unsigned long long>(v.overclaimed));
    EXPECT_GT(v.seen, 0u) << name;
    EXPECT_EQ(v.unannounced, 0u) << name << ": entries missing where no loss was reported";
    EXPECT_EQ(v.undercounted, 0u) << name << ": an exact count smaller than its gap";
    EXPECT_LE(v.overclaimed, own_entries) << name << ": lower bounds above what their gaps lost";
  }
}

// ---- the actors ------------------------------------------------------------------------

// A writer: `rate` entries a second, with a burst flat out of `burst_ms`
// every second (from `offset_ms` on), for `seconds` (or until `*halt` is
// set, when given).  Counts what it traced in `count`.
pid_t spawn_trial_writer(int w, int rate, int offset_ms, int burst_ms, double seconds,
                         std::int64_t* count, const std::int64_t* halt = nullptr) {
  return qtr_test::spawn([=] {
    const auto start = Clock::now();
    const auto stop = start + std::chrono::duration<double>(seconds);
    auto due = start;
    for (std::int64_t i = 0;; ++i) {
      const auto now = Clock::now();
      if (now >= stop || (halt != nullptr && __atomic_load_n(halt, __ATOMIC_ACQUIRE) != 0)) break;
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() - offset_ms;
      const bool burst = ms >= 0 && ms % 1000 < burst_ms;
      if (!burst) {
        while (Clock::now() < due) {
        }
      }
      xtr_trace("TRL    T:w=%d n=%lld", w, static_cast<long long>(i));
      __atomic_store_n(count, i + 1, __ATOMIC_RELEASE);
      due = (burst ? Clock::now() : due) + std::chrono::nanoseconds(1'000'000'000LL / rate);
    }
  });
}

// Whether the drain `pid` holds the drain lease: it takes the lease once its
// signal handlers are in place.
bool holds_the_lease(pid_t pid) {
  return eventually([&] {
    const int lease = ::semget(static_cast<key_t>(0x96728002u), 0, 0);
    return lease >= 0 && ::semctl(lease, 0, GETPID) == pid;
  });
}

class Trial {
 public:
  Trial() {
    char tmpl[] = "/tmp/qtr-trial-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    file_ = dir_ / "trace.log";
    for (const char* mode : {"create 0640", "create 0664", "copytruncate", "nocreate"}) {
      std::string name = mode;
      std::replace(name.begin(), name.end(), ' ', '-');
      std::ofstream(dir_ / (name + ".conf"))
          << file_.string() << " {\n    rotate 1000\n    " << mode
          << "\n    missingok\n    postrotate\n        kill -HUP $(cat "
          << (dir_ / "drain.pid").string() << ") 2>/dev/null || true\n    endscript\n}\n";
    }
  }
  ~Trial() {
    stop_drain(SIGKILL);
    if (std::getenv("QTR_TRIAL_DEBUG") == nullptr) fs::remove_all(dir_);
  }

  [[nodiscard]] const fs::path& dir() const { return dir_; }

  void start_drain() {
    const std::string format = (starts_++ % 2 == 0) ? "text" : "jsonl";
    const int err = ::open((dir_ / "drain.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    drain_ = exec_tool({"drain", "-o", file_.string(), "--format", format, "--interval", "50"}, err,
                       err);
    ::close(err);
    // logrotate signals the pid of the file: only a drain that has its
    // handlers (it takes the lease after them) is named there, as systemd
    // names MAINPID only once the service runs.
    EXPECT_TRUE(holds_the_lease(drain_));
    std::ofstream(dir_ / "drain.pid") << drain_ << "\n";
  }
  void stop_drain(int sig) {
    if (drain_ <= 0) return;
    ::kill(drain_, sig);
    EXPECT_EQ(wait_exit(drain_, 30), sig == SIGKILL ? 128 + SIGKILL : 0);
    drain_ = -1;
  }
  // A drain from cron while the service is down.
  void drain_once() {
    const ToolRun r = run_tool({"drain", "-o", file_.string(), "--format",
                                (starts_ % 2 == 0) ? "text" : "jsonl", "--once"});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  void logrotate(const std::string& mode) {
    ++rotations_[mode];
    const std::string cmd = "logrotate -f -s " + (dir_ / "state").string() + " " +
                            (dir_ / (mode + ".conf")).string() + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    std::string out;
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  [[nodiscard]] bool drain_running() const { return drain_ > 0; }

  // The drained files, oldest first.
  [[nodiscard]] std::vector<fs::path> drained() const {
    std::vector<fs::path> out;
    for (int i = 1000; i >= 1; --i)
      if (fs::path p = file_.string() + "." + std::to_string(i); fs::exists(p)) out.push_back(p);
    if (fs::exists(file_)) out.push_back(file_);
    return out;
  }

  std::map<std::string, int> rotations_;
  int kills_ = 0, terms_ = 0, onces_ = 0;

 private:
  fs::path dir_;
  fs::path file_;
  pid_t drain_ = -1;
  int starts_ = 0;
};

bool have_logrotate() { return ::system("command -v logrotate >/dev/null 2>&1") == 0; }

TEST(LossTrial, EveryMissingEntryLiesInAnAnnouncedGapInEveryOutput) {
  if (!have_logrotate()) GTEST_SKIP() << "logrotate is not installed";
  const double seconds = static_cast<double>(qtr_stress::env_long("QTR_STRESS_TRIAL_SECONDS", 3));
  Trial t;
  xtr_hdr* h = create_segment();
  t.start_drain();
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));

  // The followers, each into a file of its own.
  const fs::path followed_json = t.dir() / "follow.jsonl";
  const fs::path followed_journal = t.dir() / "follow.export";
  std::vector<pid_t> followers;
  for (const auto& [path, format] :
       {std::pair{followed_json, "jsonl"}, std::pair{followed_journal, "journal-export"}}) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    followers.push_back(
        exec_tool({"follow", "--format", format, "--from", "begin"}, fd, STDERR_FILENO));
    ::close(fd);
  }
  // The trial's own entries, which carry no sequence number: a lower bound
  // may count them among the lost, one each at most.
  std::uint64_t own_entries = 2;  // READY and DONE
  xtr_trace("READY  T:go");
  ASSERT_TRUE(eventually([&] {
    return count_lines(read_file(followed_json), "READY") == 1 &&
           count_lines(read_file(followed_journal), "READY") >= 1;
  })) << read_file(followed_json)
      << read_file(followed_journal);

  // Steady rates of 2,000 to 100,000 a second, a burst flat out of 150 ms
  // a second, one writer after the other.
  auto* counts =
      static_cast<std::int64_t*>(::mmap(nullptr, sizeof(std::int64_t) * kWriters,
                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counts, MAP_FAILED);
  const int rates[kWriters] = {2000, 10000, 50000, 100000};
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(spawn_trial_writer(w, rates[w], 250 * w, 150, seconds, &counts[w]));

  // The operator's side, in turns, until the writers are done.
  const std::vector<std::string> turns = {"kill",      "create-0640", "term",    "copytruncate",
                                          "kill-cron", "create-0664", "nocreate"};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (std::size_t turn = 0; Clock::now() < end; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string& what = turns[turn % turns.size()];
    if (what == "kill" || what == "kill-cron") {
      t.stop_drain(SIGKILL);
      ++t.kills_;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (what == "kill-cron") {
        t.drain_once();
        ++t.onces_;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      t.start_drain();
    } else if (what == "term") {
      t.stop_drain(SIGTERM);
      ++t.terms_;
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      t.start_drain();
    } else {
      const std::size_t noticed = count_lines(read_file(t.dir() / "drain.err"), "truncated");
      t.logrotate(what);
      // A drain that is killed after a truncation and before its next
      // write cannot know of it (copytruncate's own window, see
      // docs/tool.md): the next turn waits until the drain has noticed.
      if (what == "copytruncate") {
        xtr_trace("TICK   T:after the truncation");  // something for the drain to write
        ++own_entries;
        ASSERT_TRUE(eventually(
            [&] { return count_lines(read_file(t.dir() / "drain.err"), "truncated") > noticed; },
            30000));
      }
    }
  }
  std::map<std::int64_t, std::int64_t> written;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    ASSERT_EQ(qtr_test::wait_child(writers[w]), 0);
    written[writers[w]] = __atomic_load_n(&counts[w], __ATOMIC_ACQUIRE);
  }
  xtr_trace("DONE   T:end");
  for (const fs::path& p : {followed_json, followed_journal})
    ASSERT_TRUE(eventually([&] { return count_lines(read_file(p), "DONE") >= 1; }, 30000)) << p;
  for (pid_t f : followers) {
    ::kill(f, SIGINT);
    EXPECT_EQ(wait_exit(f, 30), 0);
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::size_t n = 0;
        for (const fs::path& p : t.drained()) n += count_lines(read_file(p), "DONE");
        return n >= 1;
      },
      30000));
  t.stop_drain(SIGTERM);

  // The outputs, each as one stream.
  std::map<std::string, Stream> streams;
  for (const fs::path& p : t.drained()) parse_drained(read_file(p), streams["drain (text, jsonl)"]);
  parse_drained(read_file(followed_json), streams["follow (jsonl)"]);
  streams["follow (journal-export)"] = parse_journal_export(read_file(followed_journal));
  {
    // -i names the file; the export reads its whole rotated set, oldest first.
    const fs::path out = t.dir() / "trace.json";
    const ToolRun r = run_tool({"export", "-i", t.drained().back().string(), "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    parse_trace_events(read_file(out), streams["export of the drained files"]);
  }

  std::int64_t total = 0;
  for (const auto& [pid, n] : written) total += n;
  std::printf(
      "loss trial: %d writers, %lld entries in %.0f s; drain killed %d, stopped %d, "
      "--once %d; logrotate create-0640 %d, create-0664 %d, copytruncate %d, nocreate %d\n",
      kWriters, static_cast<long long>(total), seconds, t.kills_, t.terms_, t.onces_,
      t.rotations_["create-0640"], t.rotations_["create-0664"], t.rotations_["copytruncate"],
      t.rotations_["nocreate"]);
  print_verdicts(streams, written, own_entries);
  std::fflush(stdout);
  std::printf("drain's standard error:\n%s\n",
              read_file(t.dir() / "drain.err").substr(0, 4000).c_str());
  ::munmap(counts, sizeof(std::int64_t) * kWriters);
}

// The same writers into one drain to an OpenTelemetry collector that fails
// on purpose: it answers 503 and 429, closes connections unanswered, is down
// for a while and slow for a while, so that the drain's queue (held small)
// overflows; meanwhile the drain is killed (SIGKILL, SIGTERM), restarted and
// run with --once while it is down.  The records the collector accepted are
// checked as the other outputs are: a record delivered twice (a drain killed
// before the collector's answer reached it) is a duplicate, not a fault.
TEST(LossTrial, AnOtlpDrainAnnouncesEveryGap) {
  const double seconds = static_cast<double>(qtr_stress::env_long("QTR_STRESS_TRIAL_SECONDS", 3));
  qtr_test::ScratchDir dir("otlp-trial");
  xtr_hdr* h = create_segment();
  otlptest::Receiver rx;
  const fs::path err_file = dir.path / "drain.err";
  const std::vector<std::string> options = {"--to",          "otlp=" + rx.url(),
                                            "--interval",    "50",
                                            "--batch",       "100",
                                            "--batch-wait",  "50",
                                            "--queue",       "500",
                                            "--backoff-max", "100",
                                            "--timeout",     "2000",
                                            "--linger",      "500"};
  const auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin() + 1, options.begin(), options.end());
    return args;
  };
  pid_t drain = -1;
  const auto start_drain = [&] {
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    drain = exec_tool(with({"drain"}), err, err);
    ::close(err);
    EXPECT_TRUE(holds_the_lease(drain));
  };
  int kills = 0, terms = 0, onces = 0, undelivered_terms = 0;
  const auto stop_drain = [&](int sig) {
    ::kill(drain, sig);
    const int code = wait_exit(drain, 30);
    drain = -1;
    if (sig == SIGKILL) {
      EXPECT_EQ(code, 128 + SIGKILL);
      ++kills;
    } else {
      // 1: records the collector did not take within --linger, which the
      // drain says on standard error.
      EXPECT_TRUE(code == 0 || code == 1) << code;
      undelivered_terms += code == 1;
      ++terms;
    }
    return code;
  };
  start_drain();
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  xtr_trace("READY  T:go");

  // The writers' counts, and the word that stops them: they write until
  // every turn has come (on a loaded host the turns may take longer than
  // the time given), 10 minutes at most.
  auto* counts =
      static_cast<std::int64_t*>(::mmap(nullptr, sizeof(std::int64_t) * (kWriters + 1),
                                        PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(counts, MAP_FAILED);
  std::int64_t* const halt = &counts[kWriters];
  // However the test ends, the writers stop (the mapping is theirs too).
  struct Unmap {
    std::int64_t* counts;
    ~Unmap() {
      __atomic_store_n(&counts[kWriters], 1, __ATOMIC_RELEASE);
      ::munmap(counts, sizeof(std::int64_t) * (kWriters + 1));
    }
  } const unmap{counts};
  const int rates[kWriters] = {2000, 10000, 50000, 100000};
  std::vector<pid_t> writers;
  const auto began = Clock::now();
  for (int w = 0; w < kWriters; ++w)
    writers.push_back(spawn_trial_writer(w, rates[w], 250 * w, 150, 600, &counts[w], halt));
  const auto written_now = [&] {
    std::int64_t n = 0;
    for (int w = 0; w < kWriters; ++w) n += __atomic_load_n(&counts[w], __ATOMIC_ACQUIRE);
    return n;
  };

  // The collector's side and the operator's, in turns, each at least once
  // and until the writers are done.  A failure the collector is to give is
  // waited for (two requests answered so), and a kill comes while records
  // wait in the drain's queue.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto refuse = [&](otlptest::Mode m) {
    rx.set_mode(m);
    const int seen = rx.requests();
    const std::int64_t from = written_now();
    ASSERT_TRUE(eventually([&] { return rx.requests() >= seen + 2; }, 30000)) << "no request came";
    // More than the queue holds, written while the collector refuses.
    ASSERT_TRUE(eventually([&] { return written_now() >= from + 3000; }, 30000));
  };
  const auto collector_back = [&](int delay_ms) {
    rx.set_delay(delay_ms);
    rx.set_mode(otlptest::Mode::Ok);
    rx.set_down(false);
  };
  // The first refusal overflows the queue; the collector's return then
  // brings the report of the drops, in their place.
  constexpr const char* kDropReport = "entries dropped: the queue to the collector was full";
  const auto drops_reported = [&](std::size_t from) {
    for (const std::string& b : rx.bodies(from))
      if (b.find(kDropReport) != std::string::npos) return true;
    return false;
  };
  const std::vector<std::string> turns = {"503",  "back", "503",  "kill",      "429",  "reset",
                                          "term", "down", "kill", "kill-cron", "slow", "ok"};
  for (std::size_t turn = 0; turn < turns.size() || Clock::now() < end; ++turn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string& what = turns[turn % turns.size()];
    if (what == "503") {
      refuse(otlptest::Mode::Unavailable);
    } else if (what == "429") {
      refuse(otlptest::Mode::TooMany);
    } else if (what == "reset") {
      refuse(otlptest::Mode::Reset);
    } else if (what == "down") {
      rx.set_down(true);
    } else if (what == "slow") {
      collector_back(300);
    } else if (what == "ok") {
      collector_back(0);
    } else if (what == "back") {
      const std::size_t from = rx.accepted();
      collector_back(0);
      if (turn < turns.size()) {
        EXPECT_TRUE(eventually([&] { return drops_reported(from); }, 30000))
            << "no drops reported after the collector refused " << written_now() << " entries";
      }
    } else if (what == "term") {
      stop_drain(SIGTERM);
      start_drain();
    } else {
      stop_drain(SIGKILL);
      if (what == "kill-cron") {
        // From cron while the service is down, to a collector that answers.
        collector_back(0);
        const ToolRun r = run_tool(with({"drain", "--once"}));
        EXPECT_EQ(r.code, 0) << r.err;
        ++onces;
      }
      start_drain();
    }
  }
  collector_back(0);
  __atomic_store_n(halt, 1, __ATOMIC_RELEASE);
  const std::chrono::duration<double> ran = Clock::now() - began;
  std::map<std::int64_t, std::int64_t> written;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    ASSERT_EQ(qtr_test::wait_child(writers[w]), 0);
    written[writers[w]] = __atomic_load_n(&counts[w], __ATOMIC_ACQUIRE);
  }
  // The end, said until the collector has it: the drain's queue, still full
  // when it reads one, may drop it (and report that).
  std::uint64_t own_entries = 1;  // READY
  std::size_t scanned = 0;
  auto last_done = Clock::now() - std::chrono::seconds(1);
  ASSERT_TRUE(eventually(
      [&] {
        if (Clock::now() - last_done > std::chrono::milliseconds(100)) {
          xtr_trace("DONE   T:end");
          ++own_entries;
          last_done = Clock::now();
        }
        for (const std::string& b : rx.bodies(scanned)) {
          ++scanned;
          if (b.find("{\"stringValue\":\"DONE\"}") != std::string::npos) return true;
        }
        return false;
      },
      30000))
      << read_file(err_file);
  EXPECT_EQ(stop_drain(SIGTERM), 0) << "the collector is back: everything is delivered";

  const std::vector<std::string> bodies = rx.bodies();
  std::map<std::string, Stream> streams;
  streams["drain --to otlp (OTLP/JSON)"] = parse_otlp(bodies);
  std::uint64_t drop_reports = 0;
  for (const std::string& b : bodies) drop_reports += b.find(kDropReport) != std::string::npos;

  std::int64_t total = 0;
  for (const auto& [pid, n] : written) total += n;
  std::printf(
      "otlp loss trial: %d writers, %lld entries in %.1f s; %zu requests taken of %d; "
      "drain killed %d, stopped %d (%d with records undelivered), --once %d; "
      "requests with a report of queue drops %llu\n",
      kWriters, static_cast<long long>(total), ran.count(), bodies.size(), rx.requests(), kills,
      terms, undelivered_terms, onces, static_cast<unsigned long long>(drop_reports));
  print_verdicts(streams, written, own_entries);
  std::fflush(stdout);
  EXPECT_GT(drop_reports, 0u) << "the queue never overflowed";
  std::printf("drain's standard error:\n%s\n", read_file(err_file).substr(0, 4000).c_str());
}

}  // namespace
