// What show, component and export write: filters, the fetched-line text, the
// JSON Lines schema and the Trace Event file.
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <tuple>

#include "capture.hpp"
#include "harness.hpp"

namespace {

using namespace tooltest;
namespace hdr = quavtrac::hdr;

std::vector<std::string> texts_of(const std::string& jsonl) {
  std::vector<std::string> out;
  for (const json& j : json_lines(jsonl)) out.push_back(j["text"].get<std::string>());
  return out;
}

// Six entries: three of this process's main thread, one of a second thread,
// two of a child process.
struct Population {
  // The parent's pid; the main thread and the second thread share it, so a filter on it matches
  // four of the six entries.
  int pid = 0;
  int thread_tid = 0;
  int child_pid = 0;
};

// Writes the entries strictly one after another: the thread is joined and the child waited for
// before the next step, so the order in the ring is a1, a2, x1, t1, c1, c2 on every run and tests
// can compare whole lists.
Population populate() {
  Population p;
  p.pid = ::getpid();
  xtr_trace("ABC    T:a1");
  xtr_trace("ABC    F:a2");
  xtr_trace("XYZ    T:x1");
  std::thread([&] {
    // The thread stores its own id in p, which lives on the caller's stack; the join below ends
    // the thread before p is read or returned.
    p.thread_tid = xtr_gettid();
    xtr_trace("ABD    F:t1");
  }).join();
  const pid_t child = qtr_test::spawn([&] {
    xtr_trace("XYZ    F:c1");
    xtr_trace("ABC    T:c2");
  });
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
  // compile in a function that returns Population.
  EXPECT_EQ(qtr_test::wait_child(child), 0);
  p.child_pid = child;
  return p;
}

TEST(Show, FiltersSelectTheMatchingEntriesInOrder) {
  create_segment();
  const Population p = populate();
  const std::string pid = std::to_string(p.pid);
  const std::string child = std::to_string(p.child_pid);
  using V = std::vector<std::string>;
  // Each pair holds the extra arguments and the texts expected from the same six entries, so no
  // run may consume any. "AB" selects both ABC and ABD, a prefix match, while "abc" selects
  // nothing: component names are case-sensitive, although "t,d" shows that class letters are not.
  // Two filters together must both hold. Ring 98 is empty because populate() writes nothing there.
  const std::vector<std::pair<V, V>> cases = {
      {{},
       {"ABC    T:a1", "ABC    F:a2", "XYZ    T:x1", "ABD    F:t1", "XYZ    F:c1", "ABC    T:c2"}},
      {{"--pid", child}, {"XYZ    F:c1", "ABC    T:c2"}},
      {{"--tid", std::to_string(p.thread_tid)}, {"ABD    F:t1"}},
      {{"--component", "AB"}, {"ABC    T:a1", "ABC    F:a2", "ABD    F:t1", "ABC    T:c2"}},
      {{"--component", "ABC"}, {"ABC    T:a1", "ABC    F:a2", "ABC    T:c2"}},
      {{"--component", "abc"}, {}},
      {{"--class", "F"}, {"ABC    F:a2", "ABD    F:t1", "XYZ    F:c1"}},
      {{"--class", "t,d"}, {"ABC    T:a1", "XYZ    T:x1", "ABC    T:c2"}},
      {{"--pid", pid, "--class", "F"}, {"ABC    F:a2", "ABD    F:t1"}},
      {{"--component", "XYZ", "--pid", child}, {"XYZ    F:c1"}},
      {{"--last", "2"}, {"XYZ    F:c1", "ABC    T:c2"}},
      {{"--class", "T", "--last", "1"}, {"ABC    T:c2"}},
      {{"--ring", "98"}, {}},
  };
  for (const auto& [args, expected] : cases) {
    std::vector<std::string> full = {"show", "--format", "jsonl"};
    full.insert(full.end(), args.begin(), args.end());
    const ToolRun r = run_tool(full);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(texts_of(r.out), expected) << ::testing::PrintToString(args);
  }
}

TEST(Show, TextIsTheFetchedLineOfTheLibrary) {
  create_segment();
  for (int i = 0; i < 20; ++i) xtr_trace("LINE   T:entry %d of twenty", i);
  std::vector<char> buf(1 << 16);
  std::uint32_t lines = 0, status = 0;
  ASSERT_EQ(xtr_fetch(buf.data(), 1, static_cast<std::uint32_t>(buf.size()), &lines, &status), 0);
  std::string expected;
  // The fetched lines lie back to back, each ended by a NUL, and an empty string ends the list.
  // Adding strlen + 1 steps over the text and its NUL to the next line; each line gets the newline
  // that the tool prints.
  for (const char* p = buf.data(); *p != '\0'; p += std::strlen(p) + 1)
    expected += std::string(p) + "\n";
  ASSERT_EQ(lines, 20u);

  const ToolRun r = run_tool({"show"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "no decoration into a pipe";

  // ISO 8601 with microseconds and the offset of the zone, or in UTC; all
  // three name the same instant as the raw stamp.
  const std::string raw_stamp = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1, 17);
  // raw_stamp is the start of the last line: the search for its newline begins at size - 2 to skip
  // the one that ends the output. Characters 0 to 9 are seconds, character 10 a separator, and 11
  // to 16 the microseconds compared below.
  const std::time_t sec = std::stoll(raw_stamp.substr(0, 10));
  // A POSIX TZ value counts hours west of Greenwich, so its sign is the reverse of the ISO offset:
  // EST5 prints -05:00 and IST-5:30 prints +05:30. The last case keeps TZ=EST5 to show that --utc
  // overrides the zone.
  for (const auto& [args, tz, offset] :
       {std::tuple{std::vector<std::string>{"--local-time"}, "TZ=UTC", "+00:00"},
        std::tuple{std::vector<std::string>{"--local-time"}, "TZ=EST5", "-05:00"},
        std::tuple{std::vector<std::string>{"--local-time"}, "TZ=IST-5:30", "+05:30"},
        std::tuple{std::vector<std::string>{"--utc"}, "TZ=EST5", "Z"}}) {
    // One entry is enough, and it has to be the newest, number 19, because raw_stamp was cut from
    // the last line.
    std::vector<std::string> full = {"show", "-n", "1"};
    full.insert(full.end(), args.begin(), args.end());
    const ToolRun local = run_tool(full, {tz});
    // Group 1 is the date and time down to the second, group 2 the microseconds and group 3 the
    // offset or Z; what follows must be two ids of eight hex digits and the unchanged text.
    const std::regex shape(
        R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{6})([-+]\d\d:\d\d|Z) [0-9A-F]{8}:[0-9A-F]{8} LINE   T:entry 19 of twenty\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(local.out, m, shape)) << local.out;
    EXPECT_EQ(m[3].str(), offset);
    EXPECT_EQ(m[2].str(), raw_stamp.substr(11, 6));
    std::tm tmv{};
    ASSERT_NE(::strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tmv), nullptr);
    // Offset in seconds, east positive: "+05:30" gives 5 * 3600 + 30 * 60 = 19800 and "-05:00"
    // gives -18000. The sign applies to hours and minutes together.
    const int off_s =
        offset == std::string("Z")
            ? 0
            : (offset[0] == '-' ? -1 : 1) * (std::stoi(std::string(offset).substr(1, 2)) * 3600 +
                                             std::stoi(std::string(offset).substr(4, 2)) * 60);
    // timegm reads the printed local time as if it were UTC, so taking the offset away gives the
    // real instant: 07:00 at -05:00 becomes 12:00 UTC.
    EXPECT_EQ(::timegm(&tmv) - off_s, sec) << local.out;
  }
}

TEST(Show, JsonLinesFollowTheDocumentedSchema) {
  create_segment();
  xtr_trace("ABC    T:plain");
  // Quotes, a backslash and a tab need escaping in JSON; the two-byte é is valid UTF-8 and must
  // come through unchanged, without text_hex.
  xtr_trace("QUOTE  F:%s", "say \"hi\"\\ \t tab, caf\xC3\xA9");
  // The byte 0xFF cannot occur in UTF-8, so this entry is the one that needs text_hex.
  xtr_trace("BYTES  T:%s", "bad \xFF byte");
  const ToolRun r = run_tool({"show", "--format", "jsonl", "--utc"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<json> lines = json_lines(r.out);
  ASSERT_EQ(lines.size(), 3u);

  std::vector<std::string> keys = {"time", "ts_us",     "pid",   "tid",  "process",
                                   "host", "component", "class", "text", "ring"};
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::istringstream raw(r.out);
  int n = 0;
  for (std::string line; std::getline(raw, line); ++n) {
    // The members come in the documented order; text_hex only where the
    // text is not UTF-8.
    const auto ordered = nlohmann::ordered_json::parse(line);
    std::vector<std::string> got;
    for (const auto& item : ordered.items()) got.push_back(item.key());
    std::vector<std::string> want = keys;
    // Index 9 lies between "text" at 8 and "ring", and n == 2 is the BYTES entry.
    if (n == 2) want.insert(want.begin() + 9, "text_hex");
    EXPECT_EQ(got, want);
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The kernel ends the name in comm with a newline, which getline drops.
  std::ifstream comm("/proc/self/comm");
  std::string self;
  std::getline(comm, self);
  for (const json& j : lines) {
    EXPECT_EQ(j["pid"], ::getpid());
    EXPECT_EQ(j["tid"], xtr_gettid());
    EXPECT_EQ(j["ring"], "main");
    EXPECT_EQ(j["process"], self);
    EXPECT_EQ(j["host"], host);
    // The ISO time and the microseconds name the same instant.
    const std::string t = j["time"].get<std::string>();
    ASSERT_TRUE(std::regex_match(t, iso)) << t;
    const std::int64_t us = j["ts_us"].get<std::int64_t>();
    const std::time_t sec = static_cast<std::time_t>(us / 1000000);
    std::tm tmv{};
    ::gmtime_r(&sec, &tmv);
    char expect[64];
    std::strftime(expect, sizeof expect, "%Y-%m-%dT%H:%M:%S", &tmv);
    // The date and time take exactly 19 characters, so the fraction is written over strftime's
    // NUL: 1500000 microseconds end in "01.500000Z".
    std::snprintf(expect + 19, sizeof expect - 19, ".%06lldZ",
                  static_cast<long long>(us % 1000000));
    EXPECT_EQ(t, expect);
    // Comparing the two fields with each other would not notice a wrong epoch or unit in both;
    // closeness to the present clock does.
    EXPECT_LT(std::llabs(us / 1000000 - static_cast<long long>(std::time(nullptr))), 60);
  }
  EXPECT_EQ(lines[0]["component"], "ABC");
  EXPECT_EQ(lines[0]["class"], "T");
  EXPECT_EQ(lines[0]["text"], "ABC    T:plain");
  EXPECT_EQ(lines[1]["component"], "QUOTE");
  EXPECT_EQ(lines[1]["class"], "F");
  EXPECT_EQ(lines[1]["text"], "QUOTE  F:say \"hi\"\\ \t tab, caf\xC3\xA9");
  // Not UTF-8: readable with U+FFFD, and exact in text_hex.
  EXPECT_EQ(lines[2]["text"], "BYTES  T:bad \xEF\xBF\xBD byte");
  // text_hex covers the whole text, not just the bad byte, which stays ff here while "text" has
  // the three bytes of U+FFFD in its place.
  EXPECT_EQ(lines[2]["text_hex"],
            "4259544553202054"
            "3a626164"
            "20ff20"
            "62797465");
  EXPECT_FALSE(lines[0].contains("text_hex"));
}

TEST(Component, PrintsAsTheLibraryDoesAndClears) {
  create_segment();
  for (int i = 0; i < 5; ++i) xtr_trace_cb(98, "CMP    D:in 98 n=%d", i);
  xtr_trace_cb(99, "CMP    L:in 99");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The library prints from this process and the tool from its own, so both get TZ=UTC; otherwise
  // a difference in zone could make equal buffers print differently.
  for (const int id : {98, 99}) {
    std::string library;
    {
      qtr_test::StdoutCapture capture;
      ASSERT_EQ(xtr_dump_component_buffer(id, 0), 0);
      library = capture.text();
    }
    const ToolRun r = run_tool({"component", std::to_string(id)}, {"TZ=UTC"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, library);
    // Without this, two empty outputs would pass as equal.
    EXPECT_FALSE(r.out.empty());
  }

  const ToolRun json98 = run_tool({"show", "--ring", "98", "--format", "jsonl"});
  const std::vector<json> lines = json_lines(json98.out);
  ASSERT_EQ(lines.size(), 5u);
  for (const json& j : lines) EXPECT_EQ(j["ring"], "component98");
  EXPECT_TRUE(texts_of(run_tool({"show", "--format", "jsonl"}).out).empty())
      << "class D is not selected for the main buffer";

  // The run that clears still prints the five entries first. Afterwards the ring's begin and end
  // are both 0 in the shared segment, a later run prints nothing, and buffer 99 keeps its entry.
  const ToolRun cleared = run_tool({"component", "98", "--clear"});
  EXPECT_EQ(count_lines(cleared.out, "in 98"), 5u);
  const auto* ring98 = reinterpret_cast<const unsigned char*>(pxtr_hdr) + hdr::kCompArea;
  EXPECT_EQ(quavtrac::buf::Begin::get(ring98), 0u);
  EXPECT_EQ(quavtrac::buf::End::get(ring98), 0u);
  EXPECT_EQ(run_tool({"component", "98"}).out, "");
  EXPECT_EQ(count_lines(run_tool({"component", "99"}).out, "in 99"), 1u);
}

// (ts, pid, tid, text) of every instant event of an entry.
using EventKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string>;

// Checks the form of a Trace Event document and returns its entries as a set, so the order of
// events does not matter to the caller. Metadata events only collect names, and loss markers are
// skipped because they stand for no entry.
std::set<EventKey> check_trace_events(const std::string& text) {
  // With exceptions off, bad JSON yields a discarded value, which the next line reports with the
  // start of the text.
  const json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text.substr(0, 400);
  std::set<EventKey> events;
  std::set<std::int64_t> named_processes;
  std::set<std::pair<std::int64_t, std::int64_t>> named_threads, used_threads;
  for (const json& ev : doc["traceEvents"]) {
    if (ev["ph"] == "M") {
      if (ev["name"] == "process_name") named_processes.insert(ev["pid"].get<std::int64_t>());
      if (ev["name"] == "thread_name")
        named_threads.insert({ev["pid"].get<std::int64_t>(), ev["tid"].get<std::int64_t>()});
      continue;
    }
    if (ev["name"] == "entries lost") continue;
    EXPECT_EQ(ev["ph"], "i");
    // Scope "t" ties an instant event to its thread.
    EXPECT_EQ(ev["s"], "t");
    const std::string t = ev["args"]["text"].get<std::string>();
    // The expected fields come from the text itself: in "ABC    T:a1" the name ends at the first
    // space, and the class letter stands at index 7.
    EXPECT_EQ(ev["name"], t.substr(0, t.find(' ')));
    EXPECT_EQ(ev["args"]["class"], t.substr(7, 1));
    EXPECT_EQ(ev["cat"], t.substr(7, 1));
    const auto pid = ev["pid"].get<std::int64_t>();
    const auto tid = ev["tid"].get<std::int64_t>();
    used_threads.insert({pid, tid});
    events.insert({ev["ts"].get<std::int64_t>(), pid, tid, t});
  }
  // Equality works both ways: a thread with events must have a name, and a named thread must have
  // events.
  EXPECT_EQ(named_threads, used_threads);
  for (const auto& [pid, tid] : used_threads) EXPECT_EQ(named_processes.count(pid), 1u);
  return events;
}

TEST(Export, TraceEventFileFromTheRingAndFromDrainedFiles) {
  create_segment();
  populate();
  const ToolRun shown = run_tool({"show", "--format", "jsonl"});
  std::set<EventKey> expected;
  for (const json& j : json_lines(shown.out))
    expected.insert({j["ts_us"].get<std::int64_t>(), j["pid"].get<std::int64_t>(),
                     j["tid"].get<std::int64_t>(), j["text"].get<std::string>()});
  // A set drops duplicates, so a size of six proves that the keys are distinct and that the
  // comparisons below cannot miss an entry.
  ASSERT_EQ(expected.size(), 6u);

  const ToolRun live = run_tool({"export", "--format", "chrome"});
  ASSERT_EQ(live.code, 0) << live.err;
  EXPECT_EQ(check_trace_events(live.out), expected);

  // mkdtemp replaces the X characters in place, so the template has to be a writable array.
  char dir_template[] = "/tmp/qtr-export-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  for (const char* format : {"jsonl", "text"}) {
    const std::string drained = (dir / (std::string("drained.") + format)).string();
    // "--from begin" takes in entries written before the drain started, and lets the second format
    // read the same six again; "--once" makes the drain end by itself.
    ASSERT_EQ(
        run_tool({"drain", "-o", drained, "--format", format, "--from", "begin", "--once"}).code,
        0);
    // Adds a loss line in plain text to both formats. Export has to turn it into an "entries lost"
    // event without disturbing the six entries around it.
    std::ofstream(drained, std::ios::app) << "12 entries lost\n";
    const std::string out = (dir / (std::string(format) + ".json")).string();
    const ToolRun r = run_tool({"export", "--format", "chrome", "-i", drained, "-o", out});
    ASSERT_EQ(r.code, 0) << r.err;
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(check_trace_events(text), expected) << format;
    EXPECT_NE(text.find("\"entries lost\""), std::string::npos) << format;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
