// Fuzz target for the heap report's parser, replay and ledger: the input is
// a series of lines, each one a heap message as the replay receives it.  The
// first byte of a line picks the thread (its value modulo 4: two threads of
// each of two processes), the rest is the text after "HEAPI__F: "; a line
// whose first byte is '!' is passed as a whole text, head and all, and one
// whose first byte is '#' is a gap in the input (a loss report).
//
// Nothing may crash or throw.  Each text the parser accepts must come back
// the same when written again in its own form and parsed a second time, and
// the report's totals must agree with the ledger's running counts and with
// its own sites.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "heap_events.hpp"

namespace {

using qtool::HeapMessage;

std::string size_text(std::uint64_t v) { return std::to_string(v); }

// The message `m` in the form the newer writers give it.
std::string render(const HeapMessage& m) {
  using K = HeapMessage::Kind;
  const std::string file(m.file);
  const std::string site = file + " line number:" + std::to_string(m.line) + ")";
  const std::string ptr = qtool::pointer_text(m.ptr);
  switch (m.kind) {
    case K::MallocIn: return "-> malloc(size:" + size_text(m.size) + " bytes, file: " + site;
    case K::CallocIn:
      return "-> calloc(number:" + size_text(m.number) + " bytes, size:" + size_text(m.size) +
             " bytes, file: " + site;
    case K::ReallocIn: return "-> realloc(size:" + size_text(m.size) + " bytes, file: " + site;
    case K::StrdupIn: return "-> strdup(size:" + size_text(m.size) + " bytes, file: " + site;
    case K::FreeIn:
      return "-> free(ptr:" + ptr + ", file: " + file + ", line number:" + std::to_string(m.line) +
             ")";
    case K::MallocOut:
      return "<- malloc at " + ptr + " successful for " + size_text(m.size) + " bytes";
    case K::CallocOut:
      return "<- calloc at " + ptr + " successful for " + size_text(m.size) + " bytes";
    case K::ReallocOut:
      return "<- realloc at " + ptr + " successful for " + size_text(m.size) + " bytes";
    case K::StrdupOut: return "<- strdup";
    case K::FreeOut: return "<- free at " + ptr + " successful";
  }
  return {};
}

void check_round_trip(std::string_view body) {
  const std::optional<HeapMessage> m = qtool::parse_heap_message(body);
  if (!m || m->site_cut) return;
  const std::string again = render(*m);
  const std::optional<HeapMessage> n = qtool::parse_heap_message(again);
  qtr_fuzz::check(n.has_value(), "a message written again in its own form is refused");
  qtr_fuzz::check(n->kind == m->kind && n->size == m->size && n->number == m->number &&
                      n->ptr == m->ptr && n->file == m->file && n->line == m->line,
                  "a message written again in its own form reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  qtool::HeapLedger ledger;
  qtool::HeapReplay replay(ledger);
  std::uint64_t malformed = 0;
  std::uint64_t broken = 0;
  std::size_t at = 0;
  while (at < input.size()) {
    std::size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const auto pick = static_cast<unsigned char>(line[0]);
    line.remove_prefix(1);
    if (pick == '#') {
      ledger.gap();
      continue;
    }
    std::string text;
    if (pick == '!') {
      text = line;
    } else {
      text = "HEAPI__F: ";
      text += line;
      check_round_trip(line);
    }
    const std::int64_t pid = 100 + (pick & 2);
    const std::int64_t tid = pid + (pick & 1);
    switch (replay.entry(pid, tid, 0, text)) {
      case qtool::HeapReplay::Outcome::Malformed: ++malformed; break;
      case qtool::HeapReplay::Outcome::Broken: ++broken; break;
      default: break;
    }
  }
  replay.finish();
  qtr_fuzz::check(replay.malformed() == malformed && replay.broken() == broken,
                  "the replay's counts disagree with its outcomes");
  const qtool::HeapReport r = ledger.report();
  qtr_fuzz::check(r.live_blocks == ledger.blocks_in_use(),
                  "the report's live blocks disagree with the ledger's count");
  std::uint64_t blocks = 0;
  std::uint64_t before_gap = 0;
  for (const auto& s : r.sites) {
    blocks += s.blocks;
    before_gap += s.blocks_before_gap;
    qtr_fuzz::check(s.blocks_before_gap <= s.blocks,
                    "a site with more blocks before a gap than blocks");
  }
  qtr_fuzz::check(blocks == r.live_blocks, "the sites' blocks do not add up to the live blocks");
  qtr_fuzz::check(before_gap == r.live_blocks_before_gap,
                  "the sites' blocks before a gap do not add up to the report's");
  return 0;
}
