// The heap report's two halves, apart from the command that reads its input:
//
//   - the parser of the "HEAPI__F:" messages (parse_heap_message), and the
//     replay of each thread's messages into whole heap calls (HeapReplay);
//   - the accounting of those calls (HeapLedger): the blocks each process
//     holds, the frees of blocks freed before or never seen, the failed
//     reallocs, and at the end the blocks still live by call site.
//
// Anything that knows whole calls (a record of heap calls written by the
// process itself) feeds the ledger directly with HeapCall values; the trace's
// messages go through the replay first.  Neither half trusts its input: every
// number is range-checked, a text that is not one of the ten messages is
// counted and skipped, and no input makes either half throw or recurse.
//
// This file and heap_events.cpp use the standard library only, so the fuzz
// build compiles them without the rest of the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qtool {

// Where a heap call was made: the file and line of the drop-in header or the
// wrappers, or the calling object and the offset in it (the interposer).
struct HeapSite {
  std::string file;
  std::int64_t line = 0;
  friend bool operator==(const HeapSite&, const HeapSite&) = default;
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

// What the calls left behind.
struct HeapReport {
  // A finding that a gap in the input may explain: a live block allocated
  // before a gap (its free may have been lost), a double free whose two
  // frees a gap separates (the block may have been allocated again in it),
  // a free of an unknown block after a gap (it may have been allocated in it).
  struct SiteTotal {
    HeapSite site;
    std::uint64_t blocks = 0;
    std::uint64_t bytes = 0;              // saturates at 2^64 - 1
    std::uint64_t blocks_before_gap = 0;  // of `blocks`: allocated before a gap
  };
  struct BadFree {
    std::int64_t pid = 0;
    std::uint64_t ptr = 0;
    HeapSite site;            // where it was freed
    HeapSite first;           // double frees: where it was freed before
    bool across_gap = false;  // a gap in the input may explain it
  };
  std::uint64_t live_blocks = 0;
  std::uint64_t live_bytes = 0;  // saturates at 2^64 - 1
  std::uint64_t live_blocks_before_gap = 0;
  std::vector<SiteTotal> sites;  // most bytes first, then most blocks
  std::vector<BadFree> double_frees;
  std::vector<BadFree> unknown_frees;
  std::uint64_t failed_reallocs = 0;
  std::uint64_t allocations = 0;  // allocating calls (malloc, calloc, realloc, strdup)
};

// A pointer as the messages show it: "0x" and at least 8 upper-case digits.
[[nodiscard]] std::string pointer_text(std::uint64_t ptr);

// The accounting engine.  Blocks are known by process and address.  Two
// live blocks of one address (addresses shown by their low 32 bits only, or
// a block the input never saw freed) are each counted, and a free takes the
// latest.  A realloc releases its old block only when its result is not null
// or its size is 0 (the C library's release of the block); a null result of
// a nonzero size is a failed realloc, which leaves the old block live.
class HeapLedger {
 public:
  void call(const HeapCall& c);
  // A gap in the input at this point: calls may be missing here.
  void gap() { ++gaps_; }

  [[nodiscard]] std::uint64_t blocks_in_use() const { return blocks_in_use_; }
  [[nodiscard]] std::uint64_t bytes_in_use() const { return bytes_in_use_; }
  [[nodiscard]] HeapReport report() const;

 private:
  // Each call site is kept once; blocks and frees refer to it by number.
  using SiteId = std::size_t;
  struct Block {
    SiteId site = 0;
    std::uint64_t bytes = 0;
    std::uint64_t gaps = 0;  // gaps seen before its allocation
  };
  struct Freed {
    SiteId site = 0;
    std::uint64_t gaps = 0;  // gaps seen before its free
  };
  using Key = std::pair<std::int64_t, std::uint64_t>;  // process, address

  SiteId site_id(const HeapSite& site);
  void allocate(std::int64_t pid, std::uint64_t ptr, SiteId site, std::uint64_t bytes);
  void release(std::int64_t pid, std::uint64_t ptr, SiteId site);

  std::deque<HeapSite> sites_;  // by SiteId; a deque keeps them in place as it grows
  std::map<std::pair<std::string_view, std::int64_t>, SiteId> site_ids_;  // views into sites_
  std::map<Key, std::vector<Block>> live_;
  std::map<Key, Freed> freed_;  // where each address was last freed
  std::vector<HeapReport::BadFree> double_frees_;
  std::vector<HeapReport::BadFree> unknown_frees_;
  std::uint64_t failed_reallocs_ = 0;
  std::uint64_t allocations_ = 0;
  std::uint64_t blocks_in_use_ = 0;
  std::uint64_t bytes_in_use_ = 0;  // saturates at 2^64 - 1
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
