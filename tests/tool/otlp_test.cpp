// quavtrac drain --to otlp=URL: the request bodies decoded against the
// OpenTelemetry protobuf definitions, and the delivery to a receiver on
// 127.0.0.1 that fails on purpose (503, 429, dropped connections, down, slow).
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <set>

#include "otlp_receiver.hpp"
#include "ship_harness.hpp"

namespace {

using namespace shiptest;
using namespace otlptest;
namespace hdr = quavtrac::hdr;

// ---- the OTLP definitions ----------------------------------------------------------------

// The npm packages of tests/tool/otlp, which the set-up step installs
// (scripts/setup-deps.sh test) in build/otlp-node of the source tree, or in
// $QTR_OTLP_NODE_DIR; the tests never fetch them.  Empty, with the reason in
// `why`, when they are missing or were installed from another lock file.
fs::path otlp_node_modules(std::string& why) {
  const fs::path source = fs::path(__FILE__).parent_path() / "otlp";
  const char* env = std::getenv("QTR_OTLP_NODE_DIR");
  const fs::path dir = env != nullptr && *env != '\0'
                           ? fs::path(env)
                           : source.parent_path().parent_path().parent_path() / "build/otlp-node";
  const auto text = [](const fs::path& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  if (shell("node --version").code != 0) {
    why = "node is not installed";
  } else if (!fs::is_directory(dir / "node_modules") || !fs::exists(dir / "installed-lock.json")) {
    why = "the npm packages of tests/tool/otlp are not installed in " + dir.string();
  } else if (text(dir / "installed-lock.json") != text(source / "package-lock.json")) {
    why =
        "the npm packages in " + dir.string() + " are of another tests/tool/otlp/package-lock.json";
  } else {
    return dir / "node_modules";
  }
  why += " (scripts/setup-deps.sh test installs them)";
  return {};
}

// Skips the test when the OTLP definitions are not at hand.
#define QTR_NEED_OTLP_DEFINITIONS()                            \
  do {                                                         \
    std::string why_;                                          \
    if (otlp_node_modules(why_).empty()) GTEST_SKIP() << why_; \
  } while (0)

// The bodies, decoded against ExportLogsServiceRequest (the check fails the
// test when one does not survive the round trip through the definitions).
// Without the definitions the bodies are only parsed as JSON, and the test
// says so: the delivery tests count records, not members.
std::vector<json> decode(const std::vector<std::string>& bodies, const fs::path& scratch) {
  std::string why;
  const fs::path modules = otlp_node_modules(why);
  if (modules.empty()) {
    std::cout << "note: the bodies are not checked against the OTLP definitions: " << why << "\n";
    std::vector<json> out;
    for (const std::string& b : bodies) out.push_back(json::parse(b));
    return out;
  }
  const fs::path in = scratch / "bodies.jsonl";
  {
    std::ofstream out(in);
    for (const std::string& b : bodies) out << b << '\n';
  }
  const fs::path checker = fs::path(__FILE__).parent_path() / "otlp" / "check.js";
  const ToolRun r =
      shell("NODE_PATH=" + modules.string() + " node " + checker.string() + " " + in.string());
  EXPECT_EQ(r.code, 0) << r.err;
  return json_lines(r.out);
}

// The records' sequence numbers (writer texts "n=<i>"), in the order received.
std::vector<int> sequence(const std::vector<Flat>& records) {
  // Loss reports carry quavtrac.lost and no "n=" text, so they are left out. A record without
  // attributes is treated as having an empty list.
  std::vector<int> out;
  for (const Flat& f : records)
    if (!attributes(f.record.value("attributes", json::array())).count("quavtrac.lost"))
      out.push_back(seq_of(f.record["body"]["stringValue"].get<std::string>()));
  return out;
}

// 0, 1, ..., n - 1.
std::vector<int> first_n(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// What the receiver accepted so far, parsed as it came (not yet checked
// against the definitions).
std::vector<Flat> received(const Receiver& rx) {
  // Used inside the polling waits, where starting node for each look would be slow. The final
  // checks go through decode() instead.
  std::vector<json> v;
  for (const std::string& b : rx.bodies()) v.push_back(json::parse(b));
  return flatten(v);
}

std::vector<std::string> drain_args(const Receiver& rx, std::vector<std::string> more) {
  std::vector<std::string> args = {"drain", "--to", "otlp=" + rx.url(), "--interval", "50"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The array starts zeroed and its last byte is never offered to gethostname, so the name stays
// terminated even if it is cut short.
std::string hostname() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// ---- the tests -------------------------------------------------------------------------

TEST(OtlpPayload, RecordsDecodeAgainstTheOtlpDefinitionsWithEveryMember) {
  QTR_NEED_OTLP_DEFINITIONS();
  ScratchDir dir;
  create_segment();
  select_every_class();
  const std::vector<Traced> messages = {
      {"ABC    F:", "open failed: 2"},       {"ABC    T:", "took 17 us"},
      {"XYZ    D:", "two\nlines"},           {"ABC    L:", "bad \xff\xfe bytes"},
      {"ABC    F:", "quote \" and \\ back"}, {"Q      T:", "short tag, control \x01 byte"},
  };
  LiveWriter writer(messages, "qtr-writer");
  const std::vector<json> ring = shown_entries();
  ASSERT_EQ(ring.size(), messages.size());

  Receiver rx;
  const fs::path header_file = dir.path / "headers";
  std::ofstream(header_file) << "# the tenant\nX-Scope-OrgID: tenant-7\n\n";
  ToolProcess drain(
      drain_args(rx, {"--from", "begin", "--batch", "4", "--batch-wait", "50", "--header",
                      "Authorization: Bearer t0ken", "--header-file", header_file.string()}));
  ASSERT_TRUE(eventually([&] { return received(rx).size() >= messages.size(); })) << drain.err();
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  const std::vector<std::string> bodies = rx.bodies();
  EXPECT_GE(bodies.size(), 2u);  // at most 4 records a request
  for (const std::string& p : rx.paths()) EXPECT_EQ(p, "POST /v1/logs HTTP/1.1");
  for (const std::string& h : rx.headers()) {
    EXPECT_NE(h.find("Authorization: Bearer t0ken\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("Content-Type: application/json\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("X-Scope-OrgID: tenant-7\r\n"), std::string::npos) << h;
  }

  const std::vector<Flat> records = flatten(decode(bodies, dir.path));
  ASSERT_EQ(records.size(), messages.size());
  const std::map<char, std::pair<int, std::string>> severity = {
      {'F', {17, "ERROR"}}, {'T', {9, "INFO"}}, {'D', {5, "DEBUG"}}, {'L', {5, "DEBUG"}}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    const Flat& f = records[i];
    EXPECT_EQ(f.resource.at("host.name")["stringValue"], hostname());
    EXPECT_EQ(f.resource.at("process.pid")["intValue"], std::to_string(writer.pid()));
    EXPECT_EQ(f.resource.at("process.executable.name")["stringValue"], "qtr-writer");
    const char cls = messages[i].head[7];
    EXPECT_EQ(f.record["timeUnixNano"],
              std::to_string(ring[i]["ts_us"].get<std::int64_t>() * 1000));
    EXPECT_EQ(f.record["severityNumber"], severity.at(cls).first);
    EXPECT_EQ(f.record["severityText"], severity.at(cls).second);
    std::string body = messages[i].body;
    if (i == 3) body = "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes";  // invalid bytes become U+FFFD
    EXPECT_EQ(f.record["body"]["stringValue"], body);
    const std::map<std::string, json> attrs = attributes(f.record["attributes"]);
    const std::string tag = messages[i].head.substr(0, 7);
    EXPECT_EQ(attrs.at("quavtrac.component")["stringValue"], tag.substr(0, tag.find(' ')));
    EXPECT_EQ(attrs.at("quavtrac.class")["stringValue"], std::string(1, cls));
    EXPECT_EQ(attrs.at("thread.id")["intValue"],
              std::to_string(ring[i]["tid"].get<std::int64_t>()));
  }
}

// A loss report carries its count and, in a field of its own, whether the
// count is exact or a lower bound: code that sums the counts knows which.
TEST(OtlpPayload, ALossCarriesItsCountAndWhetherItIsALowerBound) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  Receiver rx;
  // Exact: the count of evictions that the segment kept.
  xtr_trace("LOSS   T:n=%d", 0);
  hdr::OverrunCount::set(h, 17);
  ASSERT_EQ(run_tool(drain_args(rx, {"--once"})).code, 0);
  // At least: a read mark that is no position of the chain proves a loss
  // that nothing counted.
  xtr_trace("LOSS   T:n=%d", 1);
  hdr::ReadMark::set(h, hdr::End::get(h) - 1);
  xtr_trace("LOSS   T:n=%d", 2);
  ASSERT_EQ(run_tool(drain_args(rx, {"--once"})).code, 0);

  std::vector<std::pair<std::string, bool>> losses;
  for (const Flat& f : flatten(decode(rx.bodies(), dir.path))) {
    const auto attrs = attributes(f.record["attributes"]);
    if (!attrs.count("quavtrac.lost")) continue;
    ASSERT_TRUE(attrs.count("quavtrac.lost_at_least")) << f.record;
    losses.emplace_back(attrs.at("quavtrac.lost")["intValue"],
                        attrs.at("quavtrac.lost_at_least")["boolValue"].get<bool>());
  }
  EXPECT_EQ(losses, (std::vector<std::pair<std::string, bool>>{{"17", false}, {"1", true}}));
}

TEST(OtlpDelivery, AnOutageLosesNothingWithinTheQueue) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  Receiver rx;
  rx.set_mode(Mode::Unavailable);
  ToolProcess drain(drain_args(
      rx, {"--batch", "40", "--batch-wait", "20", "--backoff-max", "100", "--timeout", "5000"}));
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));

  // 503 while the first half arrives, then 429, then connections dropped
  // unanswered, then nobody listening while the second half arrives, then a
  // slow collector: every entry arrives once, in order.
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              for (int i = 0; i < 150; ++i) xtr_trace("WRT    T:n=%d", i);
            })),
            0);
  const auto failures = [&](int n) {
    const int seen = rx.requests();
    return eventually([&] { return rx.requests() >= seen + n; });
  };
  ASSERT_TRUE(failures(3));
  rx.set_mode(Mode::TooMany);
  ASSERT_TRUE(failures(2));
  rx.set_mode(Mode::Reset);
  ASSERT_TRUE(failures(2));
  rx.set_down(true);
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              for (int i = 150; i < 300; ++i) xtr_trace("WRT    T:n=%d", i);
            })),
            0);
  // The drain has read the second half (a read resets newEntries), and
  // readMark stays at the oldest record undelivered.
  ASSERT_TRUE(eventually([&] { return hdr::NewEntries::get(h) == 0; }));
  EXPECT_NE(hdr::ReadMark::get(h), hdr::End::get(h));
  EXPECT_TRUE(rx.bodies().empty());
  rx.set_delay(300);
  rx.set_mode(Mode::Ok);
  rx.set_down(false);

  ASSERT_TRUE(eventually([&] { return sequence(received(rx)).size() >= 300; }, 30000))
      << drain.err();
  // Delivered, so taken from the ring.
  EXPECT_TRUE(eventually([&] { return hdr::ReadMark::get(h) == hdr::End::get(h); }));
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  const std::vector<Flat> records = flatten(decode(rx.bodies(), dir.path));
  const std::vector<int> seqs = sequence(records);
  EXPECT_EQ(seqs, first_n(300));
  EXPECT_EQ(records.size(), 300u) << "no loss report is due";
  EXPECT_NE(drain.err().find("retrying"), std::string::npos) << drain.err();
}

TEST(OtlpDelivery, DropsBeyondTheQueueAreCountedAndReportedOnceTheCollectorIsBack) {
  ScratchDir dir;
  xtr_hdr* h = create_segment();
  Receiver rx;
  rx.set_mode(Mode::Unavailable);
  ToolProcess drain(drain_args(
      rx, {"--queue", "50", "--batch", "20", "--batch-wait", "20", "--backoff-max", "100"}));
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(200)), 0);
  ASSERT_TRUE(eventually([&] { return hdr::NewEntries::get(h) == 0; }));
  // Two more refused attempts: the drain has queued what it read.
  const int seen = rx.requests();
  ASSERT_TRUE(eventually([&] { return rx.requests() >= seen + 2; }));
  rx.set_mode(Mode::Ok);

  const auto lost_count = [](const std::vector<Flat>& records) -> std::string {
    for (const Flat& f : records) {
      const auto attrs = attributes(f.record["attributes"]);
      if (attrs.count("quavtrac.lost")) return attrs.at("quavtrac.lost")["intValue"];
    }
    return "";
  };
  ASSERT_TRUE(eventually([&] {
    const std::vector<Flat> f = received(rx);
    return !lost_count(f).empty() && sequence(f).size() >= 50;
  })) << drain.err();
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  const std::vector<Flat> records = flatten(decode(rx.bodies(), dir.path));
  EXPECT_EQ(sequence(records), first_n(50)) << "the oldest 50 are kept";
  EXPECT_EQ(lost_count(records), "150");
  // The report stands in the place of the dropped records, after the 50
  // queued before them: observedTimeUnixNano, stamped as the drain queues a
  // record, grows in the order of the queue, which a request's grouping by
  // writer hides.
  const Flat& report = records.back();
  const auto observed = [](const Flat& f) {
    return std::stoll(f.record["observedTimeUnixNano"].get<std::string>());
  };
  for (std::size_t i = 1; i < records.size(); ++i)
    EXPECT_LT(observed(records[i - 1]), observed(records[i])) << i;
  EXPECT_EQ(report.record["severityNumber"], 13);
  EXPECT_EQ(report.record["body"]["stringValue"],
            "150 entries dropped: the queue to the collector was full");
  EXPECT_EQ(report.resource.at("process.executable.name")["stringValue"], "quavtrac");
  EXPECT_NE(drain.err().find("150 records were dropped while the queue was full"),
            std::string::npos)
      << drain.err();
}

// A drain killed while records wait in its queue has not taken them from the
// ring: the next drain delivers them (at least once), and where writers
// have evicted them meanwhile it reports them lost with a count that covers
// them.  Nothing goes missing without a loss record.
TEST(OtlpDelivery, WhatAKilledDrainHeldIsDeliveredOrReportedByTheNext) {
  xtr_hdr* h = create_segment();
  Receiver rx;
  const auto write = [](int from, int to) {
    ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([=] {
                for (int i = from; i < to; ++i) xtr_trace("WRT    T:n=%d", i);
              })),
              0);
  };
  const std::vector<std::string> args =
      drain_args(rx, {"--batch-wait", "20", "--backoff-max", "100"});
  // The collector refuses; the drain reads [from, to) into its queue and
  // posts it at least twice; then it is killed.
  const auto queue_and_kill = [&](int from, int to) {
    rx.set_mode(Mode::Unavailable);
    ToolProcess drain(args);
    ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
    write(from, to);
    ASSERT_TRUE(eventually([&] { return hdr::NewEntries::get(h) == 0; }));
    const int seen = rx.requests();
    ASSERT_TRUE(eventually([&] { return rx.requests() >= seen + 2; })) << drain.err();
    EXPECT_EQ(drain.stop(SIGKILL), 128 + SIGKILL);
  };
  const auto deliver_until = [&](int last) {
    rx.set_mode(Mode::Ok);
    ToolProcess drain(args);
    EXPECT_TRUE(eventually([&] {
      const std::vector<int> seqs = sequence(received(rx));
      return std::find(seqs.begin(), seqs.end(), last) != seqs.end();
    })) << drain.err();
    EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
  };

  // Killed with 0..99 queued, 100..149 written while no drain runs: the
  // next drain delivers all of them, and reports no loss.
  queue_and_kill(0, 100);
  write(100, 150);
  deliver_until(149);
  {
    const std::vector<Flat> records = received(rx);
    std::vector<int> seqs = sequence(records);
    EXPECT_EQ(seqs, first_n(150));
    EXPECT_EQ(records.size(), seqs.size()) << "no loss report is due";
  }

  // Killed with 150..249 queued, and then so much written that the ring
  // holds none of them: the next drain's loss report covers them.
  const std::size_t before = rx.accepted();
  queue_and_kill(150, 250);
  write(250, 5250);
  deliver_until(5249);
  std::uint64_t reported = 0;
  std::set<int> seen;
  for (const Flat& f : flatten([&] {
         std::vector<json> v;
         for (const std::string& b : rx.bodies(before)) v.push_back(json::parse(b));
         return v;
       }())) {
    const auto attrs = attributes(f.record["attributes"]);
    if (attrs.count("quavtrac.lost")) {
      EXPECT_FALSE(attrs.at("quavtrac.lost_at_least")["boolValue"].get<bool>());
      reported += std::stoull(attrs.at("quavtrac.lost")["intValue"].get<std::string>());
    } else {
      seen.insert(seq_of(f.record["body"]["stringValue"].get<std::string>()));
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(*seen.rbegin(), 5249);
  const std::uint64_t missing = 5100 - seen.size();  // of 150..5249
  EXPECT_GE(missing, 100u) << "150..249 were evicted";
  EXPECT_EQ(seen.count(150), 0u);
  EXPECT_GE(reported, missing) << "entries missing beyond the loss reported";
}

// A batch the collector refuses (a final status) is reported in its place,
// ahead of the records that follow it, with the count of its entries.
TEST(OtlpDelivery, ARefusedBatchIsReportedInItsPlace) {
  xtr_hdr* h = create_segment();
  Receiver rx;
  rx.set_modes(Mode::BadRequest, 1, Mode::Ok);
  ToolProcess drain(drain_args(rx, {"--batch", "5", "--batch-wait", "20"}));
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(5)), 0);
  ASSERT_TRUE(eventually([&] { return rx.requests() >= 1; })) << drain.err();
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(3)), 0);
  ASSERT_TRUE(eventually([&] { return sequence(received(rx)).size() >= 3; })) << drain.err();
  EXPECT_EQ(drain.stop(SIGTERM), 1) << "refused entries make the exit fail";

  const std::vector<Flat> records = received(rx);
  ASSERT_EQ(records.size(), 4u);
  const auto attrs = attributes(records[0].record["attributes"]);
  ASSERT_TRUE(attrs.count("quavtrac.lost")) << records[0].record;
  EXPECT_EQ(attrs.at("quavtrac.lost")["intValue"], "5");
  EXPECT_EQ(records[0].record["body"]["stringValue"],
            "5 entries refused by the collector (HTTP 400)");
  EXPECT_EQ(sequence(records), first_n(3));
  EXPECT_NE(drain.err().find("refused 5 records (HTTP 400)"), std::string::npos) << drain.err();
}

// A loss found while the queue is full is queued all the same: dropped, its
// count would become one drop.
TEST(OtlpDelivery, ALossFoundWhileTheQueueIsFullKeepsItsCount) {
  xtr_hdr* h = create_segment();
  Receiver rx;
  rx.set_mode(Mode::Unavailable);
  ToolProcess drain(drain_args(
      rx, {"--queue", "10", "--batch", "10", "--batch-wait", "20", "--backoff-max", "100"}));
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(30)), 0);
  ASSERT_TRUE(eventually([&] { return hdr::NewEntries::get(h) == 0; }));
  const int seen = rx.requests();
  ASSERT_TRUE(eventually([&] { return rx.requests() >= seen + 2; })) << drain.err();
  // The drain held up (outside the lock, which the writer must take) while
  // writers go round the ring: its next read finds evictions past what it
  // read.
  ASSERT_NO_FATAL_FAILURE(stop_outside_lock(drain.pid(), hdr::LockSemId::get(h)));
  ASSERT_EQ(qtr_test::wait_child(qtr_test::spawn([] {
              for (int i = 30; i < 5030; ++i) xtr_trace("WRT    T:n=%d", i);
            })),
            0);
  ASSERT_EQ(::kill(drain.pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually([&] { return hdr::NewEntries::get(h) == 0; }));
  rx.set_mode(Mode::Ok);
  // The report of the drops comes last: everything read since was dropped.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& b : rx.bodies())
      if (b.find("entries dropped") != std::string::npos) return true;
    return false;
  })) << drain.err();
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  std::set<int> delivered;
  std::uint64_t reported = 0;
  for (const Flat& f : received(rx)) {
    const auto attrs = attributes(f.record["attributes"]);
    if (attrs.count("quavtrac.lost"))
      reported += std::stoull(attrs.at("quavtrac.lost")["intValue"].get<std::string>());
    else
      delivered.insert(seq_of(f.record["body"]["stringValue"].get<std::string>()));
  }
  const std::uint64_t missing = 5030 - delivered.size();
  EXPECT_GT(missing, 3000u) << "the ring holds fewer than 2,000 of them";
  EXPECT_GE(reported, missing);
}

// One way for the collector to fail: the test name, the receiver's answer, whether it is down, and
// the text expected on the drain's stderr.
struct EndCase {
  const char* name;
  Mode mode;
  bool down;
  const char* message;
};

// gtest finds this by its name and prints the case as a word instead of dumping its bytes.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class OtlpUndelivered : public ::testing::TestWithParam<EndCase> {};

// A drain that stops with records it could not hand over says how many and
// exits with 1: a collector that stays away (past --linger) or refuses them.
TEST_P(OtlpUndelivered, AtExitIsReportedAndFails) {
  const EndCase& c = GetParam();
  xtr_hdr* h = create_segment();
  Receiver rx;
  rx.set_mode(c.mode);
  rx.set_down(c.down);
  // The URL carries a password, which no message may show.
  std::string url = rx.url();
  url.insert(url.find("//") + 2, "user:s3cret@");
  // Built by hand because drain_args() would use the URL without the password. The short linger
  // bounds how long the drain keeps trying after SIGTERM.
  ToolProcess drain({"drain", "--to", "otlp=" + url, "--interval", "50", "--batch-wait", "20",
                     "--linger", "300", "--backoff-max", "50"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  // Seven entries, the number that the refusal message and the final count must both name.
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(7)), 0);
  EXPECT_EQ(drain.stop(SIGTERM), 1) << drain.err();
  EXPECT_NE(drain.err().find(c.message), std::string::npos) << drain.err();
  EXPECT_NE(drain.err().find("7 entries were not delivered"), std::string::npos) << drain.err();
  EXPECT_TRUE(rx.bodies().empty());
  EXPECT_EQ(drain.err().find("s3cret"), std::string::npos) << drain.err();
}

INSTANTIATE_TEST_SUITE_P(
    Collector, OtlpUndelivered,
    ::testing::Values(EndCase{"down", Mode::Ok, true, "retrying"},
                      EndCase{"unavailable", Mode::Unavailable, false, "HTTP 503; retrying"},
                      EndCase{"refusing", Mode::BadRequest, false, "refused 7 records (HTTP 400)"}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

// URLs are parsed as libcurl parses them: a password with an encoded / or @
// is never shown, whole or in part; a query or a fragment after a bare
// address still gets the logs path (the query kept, the fragment dropped);
// "@FILE" reads the URL from a file, as the unit's credential.
TEST(OtlpUrls, PathQueryFragmentAndPasswordAreHandledByTheUrlParser) {
  struct Case {
    const char* name;
    std::string suffix;  // after "http://127.0.0.1:PORT"
    std::string userinfo;
    const char* posted;
  };
  const Case cases[] = {
      {"bare", "", "", "POST /v1/logs HTTP/1.1"},
      {"query without a path", "?x=1", "", "POST /v1/logs?x=1 HTTP/1.1"},
      {"fragment without a path", "#frag", "", "POST /v1/logs HTTP/1.1"},
      {"a path of its own", "/custom/logs?k=v#f", "", "POST /custom/logs?k=v HTTP/1.1"},
      {"a password with / and @", "", "user:pa%2Fss%40w0rd@", "POST /v1/logs HTTP/1.1"},
  };
  xtr_hdr* h = create_segment();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver rx;
    std::string url = rx.url() + c.suffix;
    url.insert(url.find("//") + 2, c.userinfo);
    ToolProcess drain({"drain", "--to", "otlp=" + url, "--interval", "50", "--batch-wait", "20"});
    ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
    ASSERT_EQ(qtr_test::wait_child(spawn_writer(3)), 0);
    ASSERT_TRUE(eventually([&] { return !rx.paths().empty(); })) << drain.err();
    EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
    for (const std::string& p : rx.paths()) EXPECT_EQ(p, c.posted);
    if (!c.userinfo.empty()) {
      bool authorized = false;
      for (const std::string& hd : rx.headers())
        authorized = authorized || hd.find("Authorization: Basic ") != std::string::npos;
      EXPECT_TRUE(authorized) << "the password was not sent";
    }
  }

  // No message shows the password or the query: a collector that is down
  // makes the drain name the URL at every retry.
  {
    const std::string userinfo = "user:pa%2Fss%40w0rd@";
    Receiver rx;
    rx.set_down(true);
    std::string url = rx.url() + "?token=t0psecret";
    url.insert(url.find("//") + 2, userinfo);
    ToolProcess drain({"drain", "--to", "otlp=" + url, "--interval", "50", "--batch-wait", "20",
                       "--linger", "200", "--backoff-max", "50"});
    ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
    ASSERT_EQ(qtr_test::wait_child(spawn_writer(2)), 0);
    ASSERT_TRUE(eventually([&] { return drain.err().find("retrying") != std::string::npos; }))
        << drain.err();
    drain.stop(SIGTERM);
    const std::string err = drain.err();
    for (const char* secret : {"pa%2F", "ss%40", "w0rd", "pa/ss", "p@ss", ":p", "t0psecret"})
      EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in " << err;
    EXPECT_NE(err.find("http://user@127.0.0.1:"), std::string::npos) << err;
  }

  // The URL from a file, the unit's credential; a password with a raw / or
  // @ is refused without the URL in the message.
  Receiver rx;
  char path[] = "/tmp/qtr-otlp-url-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = "# the collector\n" + rx.url() + "/v1/logs\n";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  ToolProcess drain(
      {"drain", "--to", std::string("otlp=@") + path, "--interval", "50", "--batch-wait", "20"});
  ASSERT_TRUE(eventually([&] { return hdr::EventWaiter::get(h) == 1; }));
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(2)), 0);
  ASSERT_TRUE(eventually([&] { return !rx.paths().empty(); })) << drain.err();
  EXPECT_EQ(drain.stop(SIGTERM), 0) << drain.err();
  ::unlink(path);
  for (const char* raw_url :
       {"otlp=http://user:pa/ss@127.0.0.1:1", "otlp=http://user:p@ss@127.0.0.1:1"}) {
    const ToolRun raw = run_tool({"drain", "--to", raw_url, "--no-wait"});
    EXPECT_EQ(raw.code, 2) << raw.err;
    EXPECT_EQ(raw.err.find("pa/ss"), std::string::npos) << raw.err;
    EXPECT_EQ(raw.err.find("p@ss"), std::string::npos) << raw.err;
    EXPECT_NE(raw.err.find("%2F or %40"), std::string::npos) << raw.err;
  }
}

TEST(OtlpOptions, BadUrlsAndHeadersAreUsageErrors) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"drain", "--to", "otlp=ftp://127.0.0.1/", "--no-wait"},
        std::vector<std::string>{"drain", "--to", "otlp=", "--no-wait"},
        std::vector<std::string>{"drain", "--to", "otlp=http://127.0.0.1:1", "--header", "NoColon",
                                 "--no-wait"}}) {
    const ToolRun r = run_tool(args);
    // args[2] is the --to value. In the third case that URL is well formed, and the header without
    // a colon is what must be rejected.
    EXPECT_EQ(r.code, 2) << args[2] << ": " << r.err;
  }
}

}  // namespace
