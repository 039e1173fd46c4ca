// quavtrac and the system journal: the Journal Export Format read back by
// systemd-journal-remote and journalctl, and the native path through a
// journald of the test's own.
#include <sys/mount.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "ship_harness.hpp"

namespace {

using namespace shiptest;
namespace hdr = quavtrac::hdr;

constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";
constexpr const char* kJournald = "/lib/systemd/systemd-journald";

// What the writer traces: every class, a second component, a text with a
// newline, one with bytes that are not UTF-8, one with a tab and an "=".
const std::vector<Traced> kMessages = {
    {"ABC    F:", "open failed: 2"},          {"ABC    T:", "took 17 us"},
    {"XYZ    F:", "another component fails"}, {"ABC    D:", "two\nlines"},
    {"ABC    L:", "bad \xff\xfe bytes"},      {"ABC    F:", "late\tfailure a=b"},
    {"MST    T:", " req 5 took 12 us"},       {"HEAPI__F:", " -> free(ptr:0x00001000)"},
};

// The syslog priority of each message with the default mapping (the heap
// wrappers' class F is debug).
const std::vector<int> kPriorities = {3, 6, 3, 7, 7, 3, 6, 7};

// MESSAGE: the text after the head's colon and the one blank after it.
std::string message_of(const std::string& body) {
  return body.starts_with(' ') ? body.substr(1) : body;
}

// Checks the journal entries `got` (journalctl -o json) against the
// messages, the entries as the ring held them and the writer's name.
void expect_entries(const std::vector<json>& got, const std::vector<json>& ring,
                    const std::vector<int>& priorities, bool exported) {
  ASSERT_EQ(got.size(), kMessages.size());
  ASSERT_EQ(ring.size(), kMessages.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const json& g = got[i];
    std::string component = kMessages[i].head.substr(0, 7);
    component.erase(component.find_last_not_of(' ') + 1);
    EXPECT_EQ(field_bytes(g["MESSAGE"]), message_of(kMessages[i].body));
    EXPECT_EQ(g["PRIORITY"], std::to_string(priorities[i]));
    EXPECT_EQ(g["SYSLOG_IDENTIFIER"], component);
    EXPECT_EQ(g["QUAVTRAC_COMPONENT"], component);
    EXPECT_EQ(g["QUAVTRAC_CLASS"], kMessages[i].head.substr(7, 1));
    EXPECT_EQ(g["OBJECT_PID"], std::to_string(ring[i]["pid"].get<std::int64_t>()));
    EXPECT_EQ(g["SYSLOG_PID"], std::to_string(ring[i]["pid"].get<std::int64_t>()));
    EXPECT_EQ(g["QUAVTRAC_TID"], std::to_string(ring[i]["tid"].get<std::int64_t>()));
    EXPECT_EQ(g["QUAVTRAC_TIMESTAMP_US"], std::to_string(ring[i]["ts_us"].get<std::int64_t>()));
    EXPECT_EQ(g["QUAVTRAC_COMM"], "qtr-writer");
    if (exported) {
      EXPECT_EQ(g["__REALTIME_TIMESTAMP"], std::to_string(ring[i]["ts_us"].get<std::int64_t>()));
      EXPECT_TRUE(g.contains("_HOSTNAME"));
    }
  }
}

std::vector<json> journal_json(const std::string& source, const std::string& filters = "") {
  const ToolRun r = shell("journalctl --no-pager --all -o json " + source + " " + filters);
  // journalctl exits 1 when it matched nothing.
  EXPECT_TRUE(r.code == 0 || r.out.empty()) << r.err;
  return json_lines(r.out);
}

TEST(JournalExport, JournalRemoteIngestsEveryFieldStampAndBinaryText) {
  if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << kJournalRemote << " is not installed";
  ScratchDir dir;
  create_segment();
  select_every_class();
  LiveWriter writer(kMessages, "qtr-writer");
  const std::vector<json> ring = shown_entries();
  ASSERT_EQ(ring.size(), kMessages.size());

  // D and L map to err here, T to warning: the option changes the mapping.
  const std::string file = (dir.path / "trace.journal").string();
  const ToolRun r = shell(
      std::string(QTR_TOOL_PATH) +
      " follow --once --from begin --format journal-export --priority D=err,L=3,T=warning | " +
      kJournalRemote + " -o " + file + " -");
  ASSERT_EQ(r.code, 0) << r.err;
  expect_entries(journal_json("--file " + file), ring, {3, 4, 3, 3, 3, 3, 4, 7}, true);

  // journalctl's brackets show SYSLOG_PID when the entry has no _PID, as the
  // stream's entries have none: the writer's pid.
  const ToolRun brief = shell("journalctl --no-pager -o short --file " + file + " -t MST");
  EXPECT_NE(brief.out.find("MST[" + std::to_string(writer.pid()) + "]: req 5 took 12 us"),
            std::string::npos)
      << brief.out;

  // journalctl's own filters work on the fields: identifier, priority and
  // time (from the second entry of ABC's that are err or worse).
  const std::int64_t since = ring[3]["ts_us"].get<std::int64_t>();
  char at[64];
  std::snprintf(at, sizeof at, "@%lld.%06lld", static_cast<long long>(since / 1'000'000),
                static_cast<long long>(since % 1'000'000));
  const std::vector<json> errors =
      journal_json("--file " + file, std::string("-t ABC -p err --since ") + at);
  std::vector<std::string> messages;
  for (const json& j : errors) messages.push_back(field_bytes(j["MESSAGE"]));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"two\nlines", "bad \xff\xfe bytes", "late\tfailure a=b"}));
  EXPECT_EQ(journal_json("--file " + file, "-t ABC -p err").size(), 4u);
  EXPECT_EQ(journal_json("--file " + file, "-t XYZ").size(), 1u);
}

TEST(JournalExport, LossesBecomeWarningEntriesWithTheCount) {
  if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << kJournalRemote << " is not installed";
  ScratchDir dir;
  const fs::path file = dir.path / "drained.export";
  xtr_hdr* h = create_segment();
  // The drain's first read resets newEntries: from then on it counts the
  // evictions it did not read as its losses.
  hdr::NewEntries::set(h, 1);
  ToolProcess drain(
      {"drain", "-o", file.string(), "--format", "journal-export", "--interval", "5000"});
  ASSERT_TRUE(
      eventually([&] { return hdr::EventWaiter::get(h) == 1 && hdr::NewEntries::get(h) == 0; }));
  // Writers evicted 17 entries the drain had not read.
  hdr::OverrunCount::set(h, hdr::OverrunCount::get(h) + 17);
  ASSERT_EQ(qtr_test::wait_child(spawn_writer(3)), 0);
  ASSERT_EQ(drain.stop(SIGTERM), 0) << drain.err();

  const std::string journal = (dir.path / "drained.journal").string();
  const ToolRun r = shell(std::string(kJournalRemote) + " -o " + journal + " " + file.string());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<json> got = journal_json("--file " + journal);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["MESSAGE"], "17 entries lost");
  EXPECT_EQ(got[0]["PRIORITY"], "4");
  EXPECT_EQ(got[0]["QUAVTRAC_LOST"], "17");
  EXPECT_EQ(got[0]["QUAVTRAC_LOST_AT_LEAST"], "0");
  EXPECT_EQ(got[0]["SYSLOG_IDENTIFIER"], "quavtrac");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[1 + i]["MESSAGE"], "n=" + std::to_string(i));
}

// One host entry of the Journal Export Format, stamped now as journald
// would stamp it: both clocks, this boot.
std::string host_entry(const std::string& message) {
  timespec rt{}, mono{};
  ::clock_gettime(CLOCK_REALTIME, &rt);
  ::clock_gettime(CLOCK_MONOTONIC, &mono);
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id, hex;
  std::getline(in, id);
  for (const char c : id)
    if (c != '-') hex += c;
  auto us = [](const timespec& t) {
    return std::to_string(static_cast<long long>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000);
  };
  return "__REALTIME_TIMESTAMP=" + us(rt) + "\n__MONOTONIC_TIMESTAMP=" + us(mono) +
         "\n_BOOT_ID=" + hex + "\n_HOSTNAME=host\nSYSLOG_IDENTIFIER=hostd\nMESSAGE=" + message +
         "\n\n";
}

// The exported trace merged with the host's own journal (made the way
// journald makes one, through systemd-journal-remote): journalctl puts the
// trace entries between the host entries written before and after them.
TEST(JournalExport, MergedWithTheHostJournalEntriesKeepTheirPlaceInTime) {
  if (::access(kJournalRemote, X_OK) != 0) GTEST_SKIP() << kJournalRemote << " is not installed";
  ScratchDir dir;
  create_segment();
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  std::string host = host_entry("host before");
  pause();
  xtr_trace("TRC    T:first trace");
  pause();
  host += host_entry("host between");
  pause();
  xtr_trace("TRC    T:second trace");
  pause();
  host += host_entry("host after");
  { std::ofstream(dir.path / "host.export") << host; }

  const std::string host_journal = (dir.path / "host.journal").string();
  const std::string trace_journal = (dir.path / "trace.journal").string();
  ToolRun r = shell(std::string(kJournalRemote) + " -o " + host_journal + " " +
                    (dir.path / "host.export").string());
  ASSERT_EQ(r.code, 0) << r.err;
  r = shell(std::string(QTR_TOOL_PATH) + " show --format journal-export | " + kJournalRemote +
            " -o " + trace_journal + " -");
  ASSERT_EQ(r.code, 0) << r.err;

  // The trace entries carry this boot's monotonic time, close to the stamp.
  const std::vector<json> trace = journal_json("--file " + trace_journal);
  ASSERT_EQ(trace.size(), 2u);
  for (const json& j : trace) {
    EXPECT_NE(j["__MONOTONIC_TIMESTAMP"], "0") << j;
    EXPECT_TRUE(j.contains("_BOOT_ID"));
  }

  std::vector<std::string> order;
  for (const json& j : journal_json("--file " + host_journal + " --file " + trace_journal))
    order.push_back(field_bytes(j["MESSAGE"]));
  EXPECT_EQ(order, (std::vector<std::string>{"host before", "first trace", "host between",
                                             "second trace", "host after"}));
}

TEST(JournalOptions, APriorityIsSetPerClassOrPerComponent) {
  create_segment();
  select_every_class();
  LiveWriter writer(kMessages, "qtr-writer");
  // The PRIORITY of each entry of the export stream, by identifier and class.
  auto priorities = [](const std::string& mapping) {
    const ToolRun r = run_tool({"show", "--format", "journal-export", "--priority", mapping});
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> got;
    std::istringstream in(r.out);
    std::string line, ident, cls, prio;
    while (std::getline(in, line)) {
      if (line.starts_with("SYSLOG_IDENTIFIER=")) ident = line.substr(18);
      if (line.starts_with("QUAVTRAC_CLASS=")) cls = line.substr(15);
      if (line.starts_with("PRIORITY=")) prio = line.substr(9);
      if (line.empty()) got[ident + "/" + cls] = prio;
    }
    return got;
  };
  // A component key sets all its classes; class keys leave it alone.
  std::map<std::string, std::string> got = priorities("F=crit,HEAPI__=warning,MST=2");
  EXPECT_EQ(got["ABC/F"], "2");
  EXPECT_EQ(got["XYZ/F"], "2");
  EXPECT_EQ(got["HEAPI__/F"], "4");
  EXPECT_EQ(got["MST/T"], "2");
  EXPECT_EQ(got["ABC/T"], "6");
  got = priorities("F=err");
  EXPECT_EQ(got["HEAPI__/F"], "7");  // the heap component stays at debug
  EXPECT_EQ(got["ABC/F"], "3");
}

TEST(JournalOptions, ABadPriorityMappingIsAUsageError) {
  for (const char* bad : {"X=err", "T=loud", "T", "F=8", "TOOLONGNAME=err", "A B=err", "=err"}) {
    const ToolRun r = run_tool({"drain", "--to", "journal", "--priority", bad, "--no-wait"});
    EXPECT_EQ(r.code, 2) << bad << ": " << r.err;
    EXPECT_NE(r.err.find("--priority"), std::string::npos) << r.err;
  }
  EXPECT_EQ(run_tool({"drain", "--to", "elsewhere", "--no-wait"}).code, 2);
  EXPECT_EQ(run_tool({"drain", "--no-wait"}).code, 2);
  EXPECT_EQ(run_tool({"drain", "--to", "journal", "-o", "/tmp/x", "--no-wait"}).code, 2);
}

// A journald of the test's own: private mounts over its socket directory
// and its storage, so the host's journal is neither read nor written.
class PrivateJournald {
 public:
  // Empty when it runs; otherwise why it cannot.
  std::string start() {
    if (::access(kJournald, X_OK) != 0) return std::string(kJournald) + " is not installed";
    if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return errno_text("private mounts");
    for (const char* d : {"/run/systemd/journal", "/run/log", "/var/log"}) {
      ::mkdir(d, 0755);
      if (::mount("tmpfs", d, "tmpfs", 0, "mode=0755") != 0) return errno_text(d);
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = exec_daemon(null);
    ::close(null);
    if (!eventually([] { return ::access("/run/systemd/journal/socket", F_OK) == 0; }))
      return "journald did not create its socket";
    return {};
  }
  ~PrivateJournald() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(pid_, 30);
    }
  }

 private:
  static std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
  }
  static pid_t exec_daemon(int null) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(kJournald, kJournald, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }
  pid_t pid_ = -1;
};

TEST(JournalNative, EntriesReachJournaldWithEveryField) {
  PrivateJournald journald;
  if (const std::string why = journald.start(); !why.empty())
    GTEST_SKIP() << "no private journald: " << why;
  create_segment();
  select_every_class();
  LiveWriter writer(kMessages, "qtr-writer");
  const std::vector<json> ring = shown_entries();
  ASSERT_EQ(ring.size(), kMessages.size());

  const ToolRun r = run_tool({"drain", "--to", "journal", "--once", "--from", "begin"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<json> got;
  ASSERT_TRUE(eventually([&] {
    got = journal_json("-D /run/log/journal", "QUAVTRAC_COMM=qtr-writer");
    return got.size() >= kMessages.size();
  })) << got.size();
  expect_entries(got, ring, kPriorities, false);
  for (const json& g : got) {
    // journald's own fields name the drain, the OBJECT_ fields the writer.
    EXPECT_EQ(g["_TRANSPORT"], "journal");
    EXPECT_NE(g["_PID"], g["OBJECT_PID"]);
    // journald trusts a root sender's OBJECT_PID and names the writer itself.
    if (::geteuid() == 0) {
      EXPECT_EQ(g["OBJECT_COMM"], "qtr-writer");
    }
    EXPECT_FALSE(g.contains("CODE_FILE")) << g;
  }
  // journalctl's brackets show journald's _PID, the drain's; the writer's
  // pid is in SYSLOG_PID and OBJECT_PID, which -o verbose shows.
  const ToolRun brief = shell("journalctl --no-pager -D /run/log/journal -o short -t MST");
  EXPECT_EQ(count_lines(brief.out, "MST[" + got[0]["_PID"].get<std::string>() + "]: req 5"), 1u)
      << brief.out;
  const ToolRun verbose = shell("journalctl --no-pager -D /run/log/journal -o verbose -t MST");
  EXPECT_NE(verbose.out.find("SYSLOG_PID=" + std::to_string(writer.pid())), std::string::npos)
      << verbose.out;
}

}  // namespace
