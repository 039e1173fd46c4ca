// The heap report's two halves, apart from the command that reads its input:
//
//   - the parser of the "HEAPI__F:" messages (parse_heap_message), and the
//     replay of each thread's messages into whole heap calls (HeapReplay);
//   - the accounting of those calls: the blocks a process holds, the frees
//     of blocks freed before or never seen, and at the end the blocks still
//     live by call site (HeapBlocks, HeapSiteTally), which the report of a
//     trace (HeapLedger, fed whole HeapCall values by the replay) and the
//     report of a heap record (heap_record_reader.cpp, which orders a
//     record's calls across its threads and adds its peak, its plot and a
//     fork child's inherited blocks) share.
//
// Neither half trusts its input: every number is range-checked, a text that
// is not one of the ten messages is counted and skipped, and no input makes
// either half throw or recurse.
//
// This file and heap_events.cpp use the standard library only, so the fuzz
// build compiles them without the rest of the tool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qtool {

// Where a heap call was made: the file and line of the drop-in header or the
// wrappers, or the calling object and the offset in it (the interposer).
struct HeapSite {
  std::string file;
  std::int64_t line = 0;
  auto operator<=>(const HeapSite&) const = default;
};

// The site of a call whose entry message the input does not hold.
inline const HeapSite kUnknownSite{"(unknown)", 0};

// One whole heap call.
struct HeapCall {
  enum class Kind : std::uint8_t { Malloc, Calloc, Realloc, Strdup, Free };
  Kind kind = Kind::Malloc;
  std::int64_t pid = 0;
  std::int64_t tid = 0;
  std::int64_t ts_us = 0;  // when it was recorded; 0 when not known
  HeapSite site;
  std::uint64_t bytes = 0;    // the block's size (calloc: the product); 0 for free
  std::uint64_t ptr = 0;      // the result of an allocating call (0: null); free: the block
  std::uint64_t old_ptr = 0;  // realloc: the block handed in (0: none)
};

// ---- the accounting ----------------------------------------------------------------
//
// Both reports account their calls alike: the blocks each process holds by
// address, where each address was last freed, and from these the frees of
// blocks freed before (double frees) or never seen (unknown frees), and at
// the end the blocks still live by call site.  HeapBlocks is that accounting
// for one process; its sites are numbers its owner gives them (an index into
// the owner's own table, or the calling address itself), turned into sites
// of the owner's kind only for the report.  HeapLedger is the trace's owner
// (every process of the input at once); the heap record's reader keeps one
// HeapBlocks for each process image, in the order of its calls.

// a + b, or 2^64 - 1 where that does not fit.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// A realloc whose result is null and whose size is not 0 failed, and left
// its old block live; of size 0, a null result is the C library's release of
// the block.
[[nodiscard]] constexpr bool realloc_failed(std::uint64_t result, std::uint64_t bytes) {
  return result == 0 && bytes != 0;
}

// The blocks live at one call site.
template <class Site>
struct HeapSiteTotal {
  Site site;
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;              // saturates at 2^64 - 1
  std::uint64_t blocks_before_gap = 0;  // of `blocks`: allocated before a gap
};

// A free of a block freed before (a double free) or never seen.
template <class Site>
struct HeapBadFree {
  std::int64_t pid = 0;
  std::uint64_t ptr = 0;
  Site site;                // where it was freed
  Site first;               // double frees: where it was freed before
  bool across_gap = false;  // a gap in the input may explain it
};

// What the calls left behind.  A finding that a gap in the input may
// explain: a live block allocated before a gap (its free may have been
// lost), a double free whose two frees a gap separates (the block may have
// been allocated again in it), a free of an unknown block after a gap (it
// may have been allocated in it).
template <class Site>
struct HeapFindings {
  using SiteTotal = HeapSiteTotal<Site>;
  using BadFree = HeapBadFree<Site>;
  std::uint64_t live_blocks = 0;
  std::uint64_t live_bytes = 0;  // saturates at 2^64 - 1
  std::uint64_t live_blocks_before_gap = 0;
  std::vector<SiteTotal> sites;  // most bytes first, then most blocks, then by site
  std::vector<BadFree> double_frees;
  std::vector<BadFree> unknown_frees;
  std::uint64_t failed_reallocs = 0;
};

// What the trace's calls left behind.
struct HeapReport : HeapFindings<HeapSite> {
  std::uint64_t allocations = 0;  // allocating calls (malloc, calloc, realloc, strdup)
};

// A pointer as the messages show it: "0x" and at least 8 upper-case digits.
[[nodiscard]] std::string pointer_text(std::uint64_t ptr);

// The gap count of an input that has no gaps (a heap record): it takes no
// room in a block.
struct NoGaps {
  friend constexpr bool operator==(NoGaps, NoGaps) { return true; }
};

// The blocks of one process by address, and where each address was last
// freed; `Gaps` counts the gaps in the input (std::uint64_t), or is NoGaps.
// Two live blocks of one address are each counted.  Which of them a free
// takes is the owner's choice: in a trace they are a block whose free the
// input lost and the one allocated after it (or two addresses shown by the
// same low 32 bits), and a free takes the latest; in a heap record the C
// library cannot hand out a live address twice, so the second is an
// allocation whose stamp came before the free of the first, and a free
// takes the earliest.
template <class Gaps>
class HeapBlocks {
 public:
  using SiteId = std::uint64_t;
  enum class Twins : std::uint8_t { FreeLatest, FreeEarliest };
  struct Block {
    SiteId site = 0;
    std::uint64_t bytes = 0;
    [[no_unique_address]] Gaps gaps{};  // the gaps seen before its allocation
    bool inherited = false;             // a fork child's block of its parent: not the child's leak
  };
  // What a free of an address that holds no live block is.
  struct BadFree {
    bool twice = false;  // the address was freed before: a double free
    SiteId first = 0;    // where, when twice
    bool across_gap = false;
  };

  HeapBlocks() = default;
  explicit HeapBlocks(Twins twins) : twins_(twins) {}

  void allocate(std::uint64_t ptr, const Block& block) {
    if (const auto [it, fresh] = live_.try_emplace(ptr, block); !fresh) more_[ptr].push_back(block);
    freed_.erase(ptr);
    ++blocks_;
    bytes_ = saturating_add(bytes_, block.bytes);
  }

  // Frees the block live at `ptr` (true), or changes nothing (false).
  bool release(std::uint64_t ptr, SiteId site, Gaps gaps) {
    const auto it = live_.find(ptr);
    if (it == live_.end()) return false;
    std::uint64_t bytes = it->second.bytes;
    if (const auto more = more_.empty() ? more_.end() : more_.find(ptr); more != more_.end()) {
      std::vector<Block>& v = more->second;
      if (twins_ == Twins::FreeLatest) {
        bytes = v.back().bytes;
        v.pop_back();
      } else {
        it->second = v.front();
        v.erase(v.begin());
      }
      if (v.empty()) more_.erase(more);
    } else {
      live_.erase(it);
    }
    --blocks_;
    // A saturated total stays saturated: it no longer knows what it holds.
    if (bytes_ != UINT64_MAX) bytes_ -= std::min(bytes, bytes_);
    freed_[ptr] = Freed{site, gaps};
    return true;
  }

  // The free of `ptr` after `gaps` gaps, when it holds no live block.
  [[nodiscard]] BadFree bad_free(std::uint64_t ptr, Gaps gaps) const {
    if (const auto it = freed_.find(ptr); it != freed_.end())
      return BadFree{true, it->second.site, !(it->second.gaps == gaps)};
    return BadFree{false, 0, !(gaps == Gaps{})};
  }

  // Notes a free of `ptr` that found no block, taken as made after an
  // allocation this accounting did not count.
  void freed(std::uint64_t ptr, SiteId site, Gaps gaps) { freed_[ptr] = Freed{site, gaps}; }

  // The blocks a fork child starts with: these, marked inherited.
  [[nodiscard]] HeapBlocks forked() const {
    HeapBlocks child(twins_);
    child.live_ = live_;
    child.more_ = more_;
    for (auto& [ptr, block] : child.live_) block.inherited = true;
    for (auto& [ptr, more] : child.more_)
      for (Block& block : more) block.inherited = true;
    child.blocks_ = blocks_;
    child.bytes_ = bytes_;
    return child;
  }

  [[nodiscard]] std::uint64_t blocks() const { return blocks_; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }  // saturates at 2^64 - 1
  // f(const Block&) for every live block.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [ptr, block] : live_) f(block);
    for (const auto& [ptr, more] : more_)
      for (const Block& block : more) f(block);
  }

 private:
  struct Freed {
    SiteId site = 0;
    [[no_unique_address]] Gaps gaps{};  // the gaps seen before its free
  };
  Twins twins_ = Twins::FreeLatest;
  std::unordered_map<std::uint64_t, Block> live_;  // the earliest live block of each address
  std::unordered_map<std::uint64_t, std::vector<Block>> more_;  // later ones, oldest first
  std::unordered_map<std::uint64_t, Freed> freed_;              // where each address was last freed
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
};

// Live blocks summed by call site.
template <class Site>
class HeapSiteTally {
 public:
  void add(const Site& site, std::uint64_t bytes, bool before_gap) {
    HeapSiteTotal<Site>& t = by_site_[site];
    ++t.blocks;
    t.bytes = saturating_add(t.bytes, bytes);
    ++blocks_;
    bytes_ = saturating_add(bytes_, bytes);
    if (before_gap) {
      ++t.blocks_before_gap;
      ++before_gap_;
    }
  }
  // Most bytes first, then most blocks, then by site: the same order for the
  // same calls, whatever order the sites were first met in.
  [[nodiscard]] std::vector<HeapSiteTotal<Site>> sorted() const {
    std::vector<HeapSiteTotal<Site>> v;
    v.reserve(by_site_.size());
    for (const auto& [site, t] : by_site_) {
      v.push_back(t);
      v.back().site = site;
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      return a.bytes != b.bytes ? a.bytes > b.bytes : a.blocks > b.blocks;
    });
    return v;
  }
  // The totals into `f`: its live blocks, bytes and sites.
  void into(HeapFindings<Site>& f) const {
    f.live_blocks = blocks_;
    f.live_bytes = bytes_;
    f.live_blocks_before_gap = before_gap_;
    f.sites = sorted();
  }

 private:
  std::map<Site, HeapSiteTotal<Site>> by_site_;
  std::uint64_t blocks_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t before_gap_ = 0;
};

// The accounting of a trace's calls: every process's blocks, known by
// process and address.  A free of an address with two live blocks takes the
// latest.  A realloc releases its old block only when its result is not null
// or its size is 0 (the C library's release of the block); a null result of
// a nonzero size is a failed realloc, which leaves the old block live.
class HeapLedger {
 public:
  void call(const HeapCall& c);
  // A gap in the input at this point: calls may be missing here.
  void gap() { ++gaps_; }

  [[nodiscard]] std::uint64_t blocks_in_use() const;
  [[nodiscard]] std::uint64_t bytes_in_use() const;  // saturates at 2^64 - 1
  [[nodiscard]] HeapReport report() const;

 private:
  // Each call site is kept once; blocks and frees refer to it by number.
  using Blocks = HeapBlocks<std::uint64_t>;
  using SiteId = Blocks::SiteId;
  SiteId site_id(const HeapSite& site);
  void allocate(std::int64_t pid, std::uint64_t ptr, SiteId site, std::uint64_t bytes);
  void release(std::int64_t pid, std::uint64_t ptr, SiteId site);

  std::deque<HeapSite> sites_;  // by SiteId; a deque keeps them in place as it grows
  std::map<std::pair<std::string_view, std::int64_t>, SiteId> site_ids_;  // views into sites_
  std::map<std::int64_t, Blocks> processes_;
  std::vector<HeapReport::BadFree> double_frees_;
  std::vector<HeapReport::BadFree> unknown_frees_;
  std::uint64_t failed_reallocs_ = 0;
  std::uint64_t allocations_ = 0;
  std::uint64_t gaps_ = 0;
};

// ---- the messages ----------------------------------------------------------------

// The head of every heap message.
inline constexpr std::string_view kHeapHead = "HEAPI__F:";

// One of the ten heap messages, read from its text after "HEAPI__F: ".
struct HeapMessage {
  enum class Kind : std::uint8_t {
    MallocIn,    // "-> malloc(size:N bytes, file: F line number:L)"
    CallocIn,    // "-> calloc(number:N bytes, size:N bytes, file: F line number:L)"
    ReallocIn,   // "-> realloc(size:N bytes, file: F line number:L)"
    StrdupIn,    // "-> strdup(size:N bytes, file: F line number:L)"
    FreeIn,      // "-> free(ptr:P, file: F, line number:L)"
    MallocOut,   // "<- malloc at P successful for N bytes"
    CallocOut,   // "<- calloc at P successful for N bytes"
    ReallocOut,  // "<- realloc at P successful for N bytes"
    StrdupOut,   // "<- strdup"
    FreeOut,     // "<- free at P successful"
  };
  Kind kind = Kind::MallocIn;
  std::uint64_t size = 0;    // the size shown (calloc's entry message: its `size`)
  std::uint64_t number = 0;  // calloc's entry message: its `number`
  std::uint64_t ptr = 0;     // the pointer shown
  std::string_view file;     // entry messages: the file or object, as shown
  std::int64_t line = 0;     // entry messages: the line number or offset
  bool site_cut = false;     // the text was cut at its 512 characters inside the site
};

// Parses the text of a heap message after "HEAPI__F: "; nullopt when it is
// none of the ten.  A size is the decimal of a 64-bit unsigned value, or, as
// older writers showed sizes, a 32-bit signed one whose negative values stand
// for 2^31 and above (-1294967296 is 3,000,000,000); a line number is a
// decimal from -2^31 to 2^32 - 1; a pointer is "0x" and 1 to 16 hexadecimal
// digits.  The file is everything between "file: " and the last " line
// number:" (", line number:" for free) before the closing parenthesis.  An
// entry message cut at the trace's 512 characters ("####TRUNCATED####") keeps
// the part of the site it holds, with line 0.
[[nodiscard]] std::optional<HeapMessage> parse_heap_message(std::string_view body);

// Replays each thread's heap messages, oldest first, into whole calls fed to
// a ledger.  The messages of one call come in order from one thread, though
// another thread's may fall between them: the replay follows each thread on
// its own.  Messages that do not fit the call a thread is making show that
// messages were lost in between: the replay makes what it can of them (a
// free whose exit message is missing still frees its block; an exit message
// whose entry message is missing is a call at an unknown site), counts a
// broken call and tells the ledger of the gap.  At the start of the input
// a thread may be in the middle of a call, so a thread's breaks count only
// once it has begun a call after ending one.
class HeapReplay {
 public:
  explicit HeapReplay(HeapLedger& ledger) : ledger_(ledger) {}

  enum class Outcome : std::uint8_t {
    NotHeap,    // not a heap message: left alone
    Malformed,  // a heap message that is none of the ten: counted, skipped
    Replayed,   // part of a call, or a whole call
    Broken,     // replayed, and showed that messages of a call are missing
  };
  // One entry of the input.
  Outcome entry(std::int64_t pid, std::int64_t tid, std::int64_t ts_us, std::string_view text);
  // The end of the input: a free that was under way is counted (the C
  // library may have stopped the process inside it, on a double free).
  void finish();

  [[nodiscard]] std::uint64_t malformed() const { return malformed_; }
  [[nodiscard]] std::uint64_t broken() const { return broken_; }

 private:
  // Where a thread is in the call it is making.
  enum class Step : std::uint8_t {
    Idle,
    Malloc,         // "-> malloc" seen
    Calloc,         // "-> calloc" seen
    Free,           // "-> free" seen
    Strdup,         // "-> strdup" seen
    StrdupMalloc,   // then its "-> malloc"
    StrdupDone,     // then its "<- malloc" (the block is counted): "<- strdup" ends it
    Realloc,        // "-> realloc" seen
    ReallocFree,    // then its "-> free"
    ReallocFreed,   // then its "<- free"
    ReallocMalloc,  // then its "-> malloc"
    ReallocDone,    // then its "<- malloc": "<- realloc" ends it
  };
  struct Thread {
    Step step = Step::Idle;
    HeapCall call;         // the call being made, as far as it is known
    bool started = false;  // began a call after ending one
    bool ended = false;    // has ended a call (or an exit message stood alone)
    bool tail_ok = false;  // the last message was a "<- malloc" that ended a call
    std::uint64_t tail_ptr = 0;
  };

  Outcome message(Thread& t, const HeapMessage& m, std::int64_t pid, std::int64_t tid,
                  std::int64_t ts_us);
  bool abandon(Thread& t);  // true when the thread was in a call
  void begin(Thread& t, HeapCall::Kind kind, Step step, const HeapMessage& m, std::int64_t pid,
             std::int64_t tid, std::int64_t ts_us);
  void end(Thread& t);

  HeapLedger& ledger_;
  std::map<std::pair<std::int64_t, std::int64_t>, Thread> threads_;
  std::uint64_t malformed_ = 0;
  std::uint64_t broken_ = 0;
};

}  // namespace qtool
