// The Trace Event export as a trace viewer reads it: threads named by their
// names, and "begin NAME" / "end NAME" pairs as duration slices.
#include <pthread.h>
#include <sys/prctl.h>

#include <filesystem>

#include "harness.hpp"
#include "ship_harness.hpp"

namespace {

using namespace tooltest;
// A process "viewer-app" whose thread "worker-1" serves two requests, the
// first with a nested parse, and which stays alive until released.
class Server : public shiptest::LiveProcess {
 public:
  Server()
      : LiveProcess(
            [](const Hold& hold) {
              ::prctl(PR_SET_NAME, "viewer-app");
              std::thread worker([&] {
                ::pthread_setname_np(::pthread_self(), "worker-1");
                xtr_trace("REQ    T:begin req 1");
                xtr_trace("PARSE  T:begin body");  // another component: its own slices
                xtr_trace("REQ    T:begin parse");
                ::usleep(2000);
                xtr_trace("REQ    T:end parse");
                xtr_trace("PARSE  T:end body took 1 ms");
                ::usleep(3000);
                xtr_trace("REQ    T:end req 1: 200 OK");
                xtr_trace("REQ    T:begin req 2");
                xtr_trace("REQ    T:end");        // closes the innermost: req 2
                xtr_trace("REQ    T:end req 9");  // nothing open of that name
                xtr_trace("REQ    T:begin never ended");
                // The thread lives on, as its name does, until the process is released.
                hold();
              });
              worker.join();
            },
            "server") {}
};

struct Slice {
  std::string name, cat;
  std::int64_t dur = 0;
  std::int64_t tid = 0;
};

void expect_viewer_events(const ToolRun& r, pid_t pid) {
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << r.out;
  std::vector<Slice> slices;
  std::map<std::int64_t, std::string> thread_names;
  std::int64_t worker = 0;
  std::size_t instants = 0;
  for (const json& ev : doc["traceEvents"]) {
    if (ev["ph"] == "X") slices.push_back({ev["name"], ev["cat"], ev["dur"], ev["tid"]});
    if (ev["ph"] == "M" && ev["name"] == "thread_name")
      thread_names[ev["tid"].get<std::int64_t>()] = ev["args"]["name"];
    if (ev["ph"] == "i") {
      ++instants;
      worker = ev["tid"];
      EXPECT_EQ(ev["pid"], pid);
    }
  }
  EXPECT_EQ(instants, 10u);  // every entry is still an instant
  EXPECT_EQ(thread_names[worker], "worker-1 (tid " + std::to_string(worker) + ")");
  // In the order they end.
  ASSERT_EQ(slices.size(), 4u) << r.out;
  EXPECT_EQ(slices[0].name, "parse");
  EXPECT_EQ(slices[0].cat, "REQ");
  EXPECT_GE(slices[0].dur, 2000);
  EXPECT_EQ(slices[1].name, "body");
  EXPECT_EQ(slices[1].cat, "PARSE");
  EXPECT_EQ(slices[2].name, "req 1");
  EXPECT_GE(slices[2].dur, 5000);
  EXPECT_GT(slices[2].dur, slices[0].dur);
  EXPECT_EQ(slices[3].name, "req 2");
  for (const Slice& s : slices) EXPECT_EQ(s.tid, worker);
}

TEST(ViewerExport, ThreadsAreNamedAndBeginEndPairsBecomeSlices) {
  create_segment();
  Server server;
  expect_viewer_events(run_tool({"export"}), server.pid());

  // The same from a drained file, while the process lives.
  const qtr_test::ScratchDir dir("viewer");
  const std::string file = (dir.path / "trace.jsonl").string();
  ASSERT_EQ(run_tool({"drain", "-o", file, "--format", "jsonl", "--once"}).code, 0);
  expect_viewer_events(run_tool({"export", "-i", file}), server.pid());
}

}  // namespace
