// quavtrac top against writers at known rates: in a real terminal (tmux),
// and as JSON.
#include <sys/prctl.h>

#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
constexpr const char* kTmux = "/usr/bin/tmux";

// A writer that traces `head` + "n=<i>" `rate` times a second, paced by
// absolute deadlines (a late wake-up is caught up, so the rate holds over any
// second), until it is killed.
pid_t paced_writer(const char* name, const char* head, int rate) {
  return qtr_test::spawn([=] {
    ::prctl(PR_SET_NAME, name);
    const std::string format = std::string(head) + "n=%d";
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    const long period = 1'000'000'000L / rate;
    for (int i = 0;; ++i) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      xtr_trace(format.c_str(), i);
#pragma GCC diagnostic pop
      t.tv_nsec += period;
      while (t.tv_nsec >= 1'000'000'000L) {
        t.tv_nsec -= 1'000'000'000L;
        ++t.tv_sec;
      }
      ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    }
  });
}

struct Writers {
  // 300 entries a second in all: the main buffer holds over 3 s of them, more
  // than the 2 s the rates are taken over.
  static constexpr int kRateA = 100;
  static constexpr int kRateB = 200;
  pid_t a = -1, b = -1;
  Writers() {
    create_segment();
    a = paced_writer("rate-a", "RATEA  T:", kRateA);
    b = paced_writer("rate-b", "RATEB  F:", kRateB);
    // Two seconds of entries before anything is measured.
    const auto since = Clock::now();
    while (Clock::now() - since < std::chrono::milliseconds(2500))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Writers() {
    for (const pid_t p : {a, b}) {
      ::kill(p, SIGKILL);
      qtr_test::wait_child(p);
    }
  }
};

void expect_rate(double got, int want) { EXPECT_NEAR(got, want, want * 0.05) << "entries/s"; }

TEST(Top, JsonGivesTheRatesOfWritersTheDrainAndTheCriteria) {
  Writers w;
  const qtr_test::ScratchDir dir("top");
  ToolProcess drain({"drain", "-o", (dir.path / "trace.log").string(), "--interval", "100"});
  ASSERT_TRUE(eventually([] { return quavtrac::hdr::EventWaiter::get(pxtr_hdr) == 1; }));
  const ToolRun r = run_tool({"top", "--once", "--format", "json", "--interval", "2000"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json j = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.out;
  std::map<std::string, json> by_component;
  for (const json& rate : j["rates"]) by_component[rate["component"]] = rate;
  ASSERT_EQ(by_component.count("RATEA"), 1u) << r.out;
  ASSERT_EQ(by_component.count("RATEB"), 1u) << r.out;
  const json& a = by_component["RATEA"];
  const json& b = by_component["RATEB"];
  expect_rate(a["entries_per_s"].get<double>(), Writers::kRateA);
  expect_rate(b["entries_per_s"].get<double>(), Writers::kRateB);
  EXPECT_EQ(a["pid"], w.a);
  EXPECT_EQ(a["process"], "rate-a");
  EXPECT_EQ(a["class"], "T");
  EXPECT_EQ(b["class"], "F");
  EXPECT_EQ(b["process"], "rate-b");
  expect_rate(j["main"]["entries_per_s"].get<double>(), Writers::kRateA + Writers::kRateB);
  // The buffer holds its capacity's worth of bytes at the byte rate.
  const double holds = j["main"]["holds_s"].get<double>();
  EXPECT_NEAR(holds, 65536.0 / j["main"]["bytes_per_s"].get<double>(), 0.01);
  EXPECT_GT(holds, 2.0);
  EXPECT_EQ(j["drain"]["state"], "running");
  EXPECT_EQ(j["drain"]["pid"], drain.pid());
  EXPECT_LT(j["drain"]["lag_entries"].get<std::uint64_t>(), 600u);  // under 2 s of entries
  EXPECT_FALSE(j["drain"]["lag_s"].is_null());
  EXPECT_EQ(j["drain"]["lost_since_start"], 0);
  EXPECT_EQ(j["throttle"], false);
  ASSERT_EQ(j["criteria"].size(), 1u);
  EXPECT_EQ(j["criteria"][0]["prefix"], "*");
  EXPECT_EQ(drain.stop(SIGTERM), 0);
}

// Runs tmux on a server of the test's own.
struct Tmux {
  qtr_test::ScratchDir dir{"tmux"};
  std::string socket = (dir.path / "sock").string();
  ~Tmux() { run({"kill-server"}); }
  ToolRun run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{kTmux, "-S", socket};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(kTmux, argv, 30);
  }
};

// The rate of a row "ENTRIES/S COMPONENT CLASS PID PROCESS" of the screen.
std::optional<double> screen_rate(const std::string& screen, const std::string& component,
                                  pid_t pid, const std::string& process) {
  const std::regex row("^ *([0-9.]+) +" + component + " +[TF] +" + std::to_string(pid) + " +" +
                       process + " *$");
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) return std::stod(m[1]);
  }
  return std::nullopt;
}

TEST(Top, ATerminalShowsTheRatesEverySecondAndQuitsOnQ) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << kTmux << " is not installed (Debian: tmux)";
  Writers w;
  Tmux tmux;
  const ToolRun started = tmux.run({"new-session", "-d", "-x", "160", "-y", "40", "-s", "top",
                                    std::string(QTR_TOOL_PATH) + " top --interval 2000"});
  ASSERT_EQ(started.code, 0) << started.err;
  // The first frame comes at once: the rates are from the stamps in its copy.
  std::string screen;
  std::optional<double> a, b;
  const bool drawn = eventually(
      [&] {
        screen = tmux.run({"capture-pane", "-p", "-t", "top"}).out;
        a = screen_rate(screen, "RATEA", w.a, "rate-a");
        b = screen_rate(screen, "RATEB", w.b, "rate-b");
        return a && b && screen.find("overrun_count") != std::string::npos;
      },
      20000);
  ASSERT_TRUE(drawn) << screen;
  expect_rate(*a, Writers::kRateA);
  expect_rate(*b, Writers::kRateB);
  EXPECT_NE(screen.find("holds "), std::string::npos) << screen;
  EXPECT_NE(screen.find("criteria:  0 * ++"), std::string::npos) << screen;

  // A new frame follows every interval: the clock in the head changes.
  const std::string head = screen.substr(0, screen.find('\n'));
  ASSERT_TRUE(eventually(
      [&] {
        const std::string now = tmux.run({"capture-pane", "-p", "-t", "top"}).out;
        return now.substr(0, now.find('\n')) != head;
      },
      10000));
  ASSERT_EQ(tmux.run({"send-keys", "-t", "top", "q"}).code, 0);
  EXPECT_TRUE(eventually(
      [&] {
        return tmux.run({"has-session", "-t", "top"}).code != 0;
      },
      10000))
      << "top did not end on q";
}

}  // namespace
