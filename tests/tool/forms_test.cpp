// What a person and a program read: one line per entry, times in one form,
// the time, text and count filters, sorting, and drained files read back.
#include <filesystem>
#include <regex>

#include "harness.hpp"
#include "ring.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

using qtr_test::read_file;
using qtr_test::ScratchDir;

std::vector<std::string> texts_of(const std::string& jsonl) {
  std::vector<std::string> out;
  for (const json& j : json_lines(jsonl)) out.push_back(j["text"].get<std::string>());
  return out;
}

// The texts of the instant events of a Trace Event file, in file order.
std::vector<std::string> event_texts(const std::string& doc_text) {
  const json doc = json::parse(doc_text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << doc_text.substr(0, 300);
  std::vector<std::string> out;
  for (const json& ev : doc["traceEvents"])
    if (ev["ph"] == "i" && ev["name"] != "entries lost") out.push_back(ev["args"]["text"]);
  return out;
}

// Appends an entry with a stamp of the test's choosing to the main buffer.
void add_stamped(const std::string& text, std::int64_t sec, std::int64_t usec) {
  ASSERT_EQ(xtr_lock_buf(), 0);
  quavtrac::xtr_add_entry(quavtrac::main_ring(pxtr_hdr), text.c_str(),
                          static_cast<std::uint16_t>(text.size()),
                          quavtrac::Stamp{::getpid(), xtr_gettid(), sec, usec});
  ASSERT_EQ(xtr_unlock_buf(), 0);
}

const std::string kHostileTail =
    "red \x1b[31mtext\x1b[0m\n0000000001.000000 00000001:00000001 FAKE   F:forged\r\\n\t\x7f\x01 "
    "end";
const std::string kHostile = "EVIL   F:" + kHostileTail;

TEST(TextForm, EveryEntryIsOneLineThatExportReadsBackExactly) {
  ScratchDir dir;
  create_segment();
  xtr_trace("EVIL   F:%s", kHostileTail.c_str());
  xtr_trace("PLAIN  T:n=%d", 1);

  const ToolRun shown = run_tool({"show"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(count_lines(shown.out, ""), 2u) << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(shown.out.find('\r'), std::string::npos);
  EXPECT_EQ(shown.out.find('\x7f'), std::string::npos);
  EXPECT_NE(shown.out.find("red \\x1b[31mtext\\x1b[0m\\n0000000001.000000 00000001:00000001 "
                           "FAKE   F:forged\\r\\\\n\\t\\x7f\\x01 end\n"),
            std::string::npos)
      << shown.out;
  // --raw passes the bytes as they are.
  const ToolRun raw = run_tool({"show", "--raw", "-n", "2"});
  EXPECT_NE(raw.out.find(kHostile + "\n"), std::string::npos);

  // Drained as text, in any time form, and read back: the same entries, no
  // forged one, the text byte for byte.
  for (const char* form : {"", "--local-time", "--utc"}) {
    const fs::path file = dir.path / (std::string("drained") + form + ".log");
    std::vector<std::string> args = {"drain", "-o", file.string(), "--from", "begin", "--once"};
    if (*form != '\0') args.push_back(form);
    ASSERT_EQ(run_tool(args).code, 0);
    const ToolRun back = run_tool({"export", "-i", file.string()});
    ASSERT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(event_texts(back.out), (std::vector<std::string>{kHostile, "PLAIN  T:n=1"})) << form;
    EXPECT_EQ(back.out.find("FAKE"), back.out.find("FAKE   F:forged")) << "no second entry";
    // Reset the drain's position for the next form.
    quavtrac::hdr::ReadMark::set(pxtr_hdr, 0);
  }
}

TEST(JsonLines, TextThatIsNotUtf8IsCarriedExactly) {
  ScratchDir dir;
  create_segment();
  const std::string tail = "\xff\xfe broken \xc3 utf-8 \xe2\x82";
  const std::string bytes = "BYTES  T:" + tail;
  xtr_trace("BYTES  T:%s", tail.c_str());
  xtr_trace("GOOD   T:caf\xc3\xa9");
  const fs::path file = dir.path / "d.jsonl";
  ASSERT_EQ(
      run_tool({"drain", "-o", file.string(), "--format", "jsonl", "--from", "begin", "--once"})
          .code,
      0);
  const std::vector<json> lines = json_lines(read_file(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].contains("text_hex"));
  EXPECT_FALSE(lines[1].contains("text_hex"));
  // Read back, the text is the bytes themselves again: a pattern of the
  // invalid bytes finds it (the U+FFFD of "text" would not match).
  const ToolRun back =
      run_tool({"export", "-i", file.string(), "--grep", "\xff\xfe broken \xc3 utf"});
  ASSERT_EQ(back.code, 0) << back.err;
  EXPECT_EQ(event_texts(back.out).size(), 1u) << back.out;
  std::string hex = lines[0]["text_hex"];
  std::string decoded;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    decoded += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(decoded, bytes);
  EXPECT_EQ(lines[1]["text"], "GOOD   T:caf\xc3\xa9");
}

TEST(Export, ReadsAHugeLineWithoutCrashing) {
  ScratchDir dir;
  const fs::path file = dir.path / "huge.log";
  {
    std::ofstream out(file);
    out << "0000000005.000007 0000002A:0000002B HUGE   T:" << std::string(100000, 'x') << "\n";
    out << std::string(100000, '9') << " entries lost\n";
    out << std::string(100000, '{') << "\n";
    out << "2026-12-22T16:11:46.000001" << std::string(100000, '0') << " 0000002A:0000002B x\n";
  }
  const ToolRun r = run_tool({"export", "-i", file.string()});
  EXPECT_EQ(r.code, 0) << r.err;
  // The long entry, and the ISO stamp whose fraction goes on (read to the
  // microsecond); the count too long for a number and the broken JSON are
  // not entries.
  const std::vector<std::string> texts = event_texts(r.out);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].size(), 9u + 100000u);
  EXPECT_EQ(texts[1], "x");
  EXPECT_NE(r.err.find("2 lines"), std::string::npos) << r.err;
}

TEST(Times, AFileDrainedInOneZoneExportsTheSameInstantsInAnother) {
  ScratchDir dir;
  create_segment();
  add_stamped("ZONE   T:a", 1'800'000'000, 123456);
  const fs::path file = dir.path / "est.log";
  ASSERT_EQ(run_tool({"drain", "-o", file.string(), "--local-time", "--from", "begin", "--once"},
                     {"TZ=EST5"})
                .code,
            0);
  EXPECT_NE(read_file(file).find("2027-01-15T03:00:00.123456-05:00"), std::string::npos)
      << read_file(file);
  const ToolRun r = run_tool({"export", "-i", file.string()}, {"TZ=Asia/Tokyo"});
  ASSERT_EQ(r.code, 0) << r.err;
  const json doc = json::parse(r.out);
  bool seen = false;
  for (const json& ev : doc["traceEvents"])
    if (ev["ph"] == "i") {
      EXPECT_EQ(ev["ts"], 1'800'000'000'123'456LL);
      seen = true;
    }
  EXPECT_TRUE(seen);
  // status speaks ISO 8601 with the offset, or UTC with --utc.
  const json st = json::parse(run_tool({"status", "--json"}, {"TZ=EST5"}).out);
  EXPECT_TRUE(std::regex_match(st["segment"]["created"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000000-05:00)")))
      << st["segment"]["created"];
  const json st_utc = json::parse(run_tool({"status", "--json", "--utc"}, {"TZ=EST5"}).out);
  EXPECT_EQ(st_utc["rings"][0]["oldest"], "2027-01-15T08:00:00.123456Z");
  EXPECT_EQ(st_utc["rings"][0]["oldest_ts_us"], 1'800'000'000'123'456LL);
}

TEST(Filters, TimeTextAndCountSelectAndSortOrders) {
  create_segment();
  const std::int64_t now = std::time(nullptr);
  // In append order, not in time order.
  add_stamped("SORT   T:third", now - 60, 0);
  add_stamped("SORT   T:first", now - 3600 * 2, 0);
  add_stamped("SORT   F:second Error", now - 600, 0);
  add_stamped("SORT   T:fourth", now - 5, 0);
  using V = std::vector<std::string>;
  const std::vector<std::pair<V, V>> cases = {
      {{"--sort"},
       {"SORT   T:first", "SORT   F:second Error", "SORT   T:third", "SORT   T:fourth"}},
      {{"--since", "-15min"}, {"SORT   T:third", "SORT   F:second Error", "SORT   T:fourth"}},
      {{"--since", "-15min", "--until", "-30s"}, {"SORT   T:third", "SORT   F:second Error"}},
      {{"-S", "-1h", "-U", "now", "--sort", "-n", "2"}, {"SORT   T:third", "SORT   T:fourth"}},
      {{"--until", "-1h"}, {"SORT   T:first"}},
      {{"--grep", "error"}, {"SORT   F:second Error"}},  // lower case: any case
      {{"--grep", "Err"}, {"SORT   F:second Error"}},
      {{"--grep", "ERR"}, {}},  // upper case: exactly
      {{"--grep", "^SORT +T:(first|fourth)$"}, {"SORT   T:first", "SORT   T:fourth"}},
      {{"-n", "1"}, {"SORT   T:fourth"}},
  };
  for (const auto& [args, expected] : cases) {
    V full = {"show", "--format", "jsonl"};
    full.insert(full.end(), args.begin(), args.end());
    const ToolRun r = run_tool(full);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(texts_of(r.out), expected) << ::testing::PrintToString(args);
  }
  // The live export is always in time order, and takes the same filters.
  EXPECT_EQ(event_texts(run_tool({"export", "--since", "-15min", "-n", "2"}).out),
            (V{"SORT   F:second Error", "SORT   T:fourth"}));
  for (const V& bad : {V{"show", "--since", "yesterday-ish"}, V{"show", "--until", "-5parsecs"},
                       V{"show", "--grep", "("}, V{"show", "--since", "2026-13-01"}}) {
    const ToolRun r = run_tool(bad);
    EXPECT_EQ(r.code, 2) << bad[2];
    EXPECT_EQ(r.err.rfind("quavtrac: ", 0), 0u) << r.err;
  }
  // An absolute time with an offset.
  char iso[64];
  const std::time_t cut = now - 1800;
  std::tm tmv{};
  ::gmtime_r(&cut, &tmv);
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+00:00", &tmv);
  EXPECT_EQ(texts_of(run_tool({"show", "--format", "jsonl", "--until", iso}).out),
            (V{"SORT   T:first"}));
}

}  // namespace
