// quavtrac memcalls report: the heap calls of a trace replayed, and what they
// left behind.
//
// The input is one or more drained files (each with the older files of its
// rotated set, oldest first), standard input, or a live ring.  Its entries
// go through the replay (heap_events.hpp), which turns each thread's
// "HEAPI__F:" messages into whole calls, and the calls into the ledger.  A
// report over an input with gaps is not to be trusted: a block whose free
// was lost looks live, a block allocated in a gap and freed after it looks
// like an unknown free.  So the report collects every sign of a gap it can
// see (the drain's loss reports, holes in a rotated set, heap calls that
// lost messages, lines it cannot read), says so on its first lines and in
// the JSON object, and ends with kExitIncomplete.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "drained_input.hpp"
#include "heap_record_reader.hpp"
#include "memcalls.hpp"
#include "tool.hpp"

namespace qtool {

using json = nlohmann::ordered_json;

void HeapInputNotes::add(std::string where, std::string what) {
  ++gap_count;
  if (gaps.size() < kKeptGaps) gaps.push_back(Gap{std::move(where), std::move(what)});
}

namespace {

std::string site_text(const HeapSite& s) { return s.file + ":" + std::to_string(s.line); }

std::string lost_text(std::uint64_t n, bool at_least) {
  return std::to_string(n) + (at_least ? " or more" : "") +
         (n == 1 && !at_least ? " entry" : " entries") + " lost";
}

// The first line of the report on an incomplete input: what made it so.
std::string incomplete_summary(const HeapInputNotes& n) {
  std::string s;
  auto part = [&s](const std::string& p) { s += (s.empty() ? "" : ", ") + p; };
  if (n.loss_reports != 0)
    part(lost_text(n.lost, n.lost_at_least) + " (" +
         count_of(n.loss_reports, "loss report", "loss reports") + ")");
  if (n.missing_files != 0)
    part(count_of(n.missing_files, "file of a rotated set not read",
                  "files of rotated sets not read"));
  if (n.broken_calls != 0)
    part(count_of(n.broken_calls, "heap call that lost messages", "heap calls that lost messages"));
  if (n.malformed_messages != 0)
    part(count_of(n.malformed_messages, "heap message that cannot be read",
                  "heap messages that cannot be read"));
  if (n.unreadable_lines != 0)
    part(count_of(n.unreadable_lines, "line that is not an entry", "lines that are not entries"));
  return s;
}

// " (3 across a gap in the input: may be false)" when any of `frees` is.
std::string across_text(const std::vector<HeapReport::BadFree>& frees, const char* where) {
  const auto n = static_cast<std::uint64_t>(
      std::count_if(frees.begin(), frees.end(), [](const auto& b) { return b.across_gap; }));
  if (n == 0) return "";
  return " (" + std::to_string(n) + " " + where + ": may be false)";
}

void print_text(const HeapReport& r, const HeapInputNotes& notes) {
  if (notes.incomplete()) {
    std::printf("INCOMPLETE INPUT: %s; the blocks and frees below may be false\n",
                incomplete_summary(notes).c_str());
    for (const auto& g : notes.gaps) std::printf("  %s: %s\n", g.where.c_str(), g.what.c_str());
    if (notes.gap_count > notes.gaps.size())
      std::printf("  (%llu more)\n",
                  static_cast<unsigned long long>(notes.gap_count - notes.gaps.size()));
  }
  print_live_line(r);
  if (r.live_blocks_before_gap != 0)
    std::printf("  %s allocated before a gap in the input: %s\n",
                count_of(r.live_blocks_before_gap, "block", "blocks").c_str(),
                r.live_blocks_before_gap == 1 ? "its free may have been lost"
                                              : "their frees may have been lost");
  print_site_table(r.sites, SIZE_MAX, site_text);
  std::printf("double frees: %zu%s\n", r.double_frees.size(),
              across_text(r.double_frees, "across a gap in the input").c_str());
  for (const auto& b : r.double_frees)
    std::printf("  pid %lld: %s freed at %s, first freed at %s%s\n", static_cast<long long>(b.pid),
                pointer_text(b.ptr).c_str(), site_text(b.site).c_str(), site_text(b.first).c_str(),
                b.across_gap ? " (across a gap)" : "");
  std::printf("frees of unknown blocks: %zu%s\n", r.unknown_frees.size(),
              across_text(r.unknown_frees, "after a gap in the input").c_str());
  for (const auto& b : r.unknown_frees)
    std::printf("  pid %lld: %s freed at %s%s\n", static_cast<long long>(b.pid),
                pointer_text(b.ptr).c_str(), site_text(b.site).c_str(),
                b.across_gap ? " (after a gap)" : "");
  std::printf("failed reallocs (old block kept): %llu\n",
              static_cast<unsigned long long>(r.failed_reallocs));
}

json bad_free_json(const HeapReport::BadFree& b, bool twice) {
  json j = {
      {"pid", b.pid}, {"ptr", pointer_text(b.ptr)}, {"file", b.site.file}, {"line", b.site.line}};
  if (twice) j["first_freed"] = {{"file", b.first.file}, {"line", b.first.line}};
  j["across_gap"] = b.across_gap;
  return j;
}

json notes_json(const HeapInputNotes& n) {
  json gaps = json::array();
  for (const auto& g : n.gaps) gaps.push_back({{"where", g.where}, {"what", g.what}});
  return {{"complete", !n.incomplete()},
          {"lost", n.lost},
          {"lost_at_least", n.lost_at_least},
          {"loss_reports", n.loss_reports},
          {"missing_files", n.missing_files},
          {"broken_calls", n.broken_calls},
          {"malformed_messages", n.malformed_messages},
          {"unreadable_lines", n.unreadable_lines},
          {"gap_count", n.gap_count},
          {"gaps", gaps}};
}

void print_json(const HeapReport& r, const HeapInputNotes& notes) {
  json sites = json::array();
  for (const auto& s : r.sites)
    sites.push_back({{"file", s.site.file},
                     {"line", s.site.line},
                     {"blocks", s.blocks},
                     {"bytes", s.bytes},
                     {"blocks_before_gap", s.blocks_before_gap}});
  json doubles = json::array();
  for (const auto& b : r.double_frees) doubles.push_back(bad_free_json(b, true));
  json unknown = json::array();
  for (const auto& b : r.unknown_frees) unknown.push_back(bad_free_json(b, false));
  const json j = {{"complete", !notes.incomplete()},
                  {"input", notes_json(notes)},
                  {"live",
                   {{"blocks", r.live_blocks},
                    {"bytes", r.live_bytes},
                    {"blocks_before_gap", r.live_blocks_before_gap},
                    {"sites", sites}}},
                  {"double_frees", doubles},
                  {"unknown_frees", unknown},
                  {"failed_reallocs", r.failed_reallocs},
                  {"allocations", r.allocations}};
  std::fputs(json_line(j).c_str(), stdout);
}

// A JSON object that is neither an entry nor a loss report: a note of the
// writer's own, which holds no entry.
bool is_note_object(std::string_view raw) {
  if (raw.empty() || raw[0] != '{') return false;
  const json j = json::parse(raw, nullptr, false);
  return j.is_object() && !j.contains("text") && !j.contains("lost");
}

// One entry through the replay, its outcome noted.
void replay_entry(HeapLedger& ledger, HeapReplay& replay, HeapInputNotes& notes, std::int64_t pid,
                  std::int64_t tid, std::int64_t ts_us, std::string_view text,
                  const std::string& where) {
  switch (replay.entry(pid, tid, ts_us, text)) {
    case HeapReplay::Outcome::Malformed:
      ledger.gap();  // a call's message the replay could not read
      ++notes.malformed_messages;
      notes.add(where, "a heap message that cannot be read");
      break;
    case HeapReplay::Outcome::Broken:
      ++notes.broken_calls;
      notes.add(where, "a heap call lost messages (pid " + std::to_string(pid) + ", thread " +
                           std::to_string(tid) + ")");
      break;
    case HeapReplay::Outcome::NotHeap:
    case HeapReplay::Outcome::Replayed: break;
  }
}

void read_files(const MemcallsReportOptions& o, HeapLedger& ledger, HeapReplay& replay,
                HeapInputNotes& notes) {
  const DrainedFileSet set = expand_drained_inputs(o.inputs);
  for (const auto& hole : set.holes) {
    ++notes.missing_files;
    notes.add(hole.file, hole.what);
  }
  // A hole is a gap where it lies: before the first line of the file after it.
  std::size_t holes_passed = 0;
  auto pass_holes = [&](std::size_t file_index) {
    for (; holes_passed < set.holes.size() && set.holes[holes_passed].before <= file_index;
         ++holes_passed)
      ledger.gap();
  };
  DrainedReader reader(set);
  DrainedLine l;
  while (reader.next(l)) {
    pass_holes(static_cast<std::size_t>(l.file - set.files.data()));
    const ParsedLine& p = l.parsed;
    switch (p.kind) {
      case ParsedLine::Kind::Entry: {
        const Record& r = p.record;
        if (o.pid && r.pid != *o.pid) break;
        replay_entry(ledger, replay, notes, r.pid, r.tid, epoch_us(r.sec, r.usec).value_or(0),
                     r.text, l.where());
        break;
      }
      case ParsedLine::Kind::Lost:
        // Another process's entries may be among those lost: --pid keeps the report.
        ledger.gap();
        ++notes.loss_reports;
        notes.lost = p.lost > UINT64_MAX - notes.lost ? UINT64_MAX : notes.lost + p.lost;
        notes.lost_at_least = notes.lost_at_least || p.lost_at_least;
        notes.add(l.where(), lost_text(p.lost, p.lost_at_least));
        break;
      case ParsedLine::Kind::Other:
        if (l.raw.empty() || p.rewrite_note || is_note_object(l.raw)) break;
        ledger.gap();  // it may have been an entry
        ++notes.unreadable_lines;
        notes.add(l.where(), "a line that is neither an entry nor a loss report");
        break;
    }
  }
}

void read_ring(const MemcallsReportOptions& o, HeapLedger& ledger, HeapReplay& replay,
               HeapInputNotes& notes) {
  const Segment s = open_segment();
  RingCopy copy = snapshot_ring(s.h, o.ring);
  const std::string where(ring_label(copy.name));
  for (const EntryView& e : copy.entries())
    if (!o.pid || e.pid() == *o.pid)
      replay_entry(ledger, replay, notes, e.pid(), e.tid(), epoch_us(e.sec(), e.usec()).value_or(0),
                   std::string_view(e.text(), ::strnlen(e.text(), e.text_length())),
                   where + " ring");
}

}  // namespace

void print_heap_report(const HeapReport& r, const HeapInputNotes& notes, bool as_json) {
  if (as_json)
    print_json(r, notes);
  else
    print_text(r, notes);
  // A reader that went away (EPIPE) ends the output quietly, as for every command.
  if ((std::fflush(stdout) != 0 || std::ferror(stdout) != 0) && errno != EPIPE)
    throw Error(kExitFailure, errno_text("cannot write the output"));
}

int run_memcalls_report(const MemcallsReportOptions& o) {
  HeapLedger ledger;
  HeapReplay replay(ledger);
  HeapInputNotes notes;
  if (!o.inputs.empty())
    read_files(o, ledger, replay, notes);
  else
    read_ring(o, ledger, replay, notes);
  replay.finish();
  print_heap_report(ledger.report(), notes, o.json);
  if (!notes.incomplete()) return kExitOk;
  std::fprintf(stderr, "quavtrac: the input is incomplete: %s\n",
               incomplete_summary(notes).c_str());
  return kExitIncomplete;
}

}  // namespace qtool
