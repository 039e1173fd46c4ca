// The heap report's parser, replay and ledger, called directly: the ten
// messages in the old and the new widths, every number at and past its
// range, texts that are none of the ten, and the replay's reading of calls
// that lost messages.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "heap_events.hpp"

namespace {

using qtool::HeapCall;
using qtool::HeapLedger;
using qtool::HeapMessage;
using qtool::HeapReplay;
using qtool::parse_heap_message;
using K = HeapMessage::Kind;

// One row of the table: a message text and what the parser must read from it. Fields that a kind
// of message does not carry are expected as 0 or empty, so a value leaking into the wrong field
// shows up too.
struct Accepted {
  const char* text;
  K kind;
  std::uint64_t size;
  // The count of a calloc, apart from the size of one element: "number:3 bytes, size:5 bytes"
  // gives number 3 and size 5, not a product of 15. The other kinds leave it 0.
  std::uint64_t number;
  std::uint64_t ptr;
  const char* file;
  // Signed and 64 bits wide, because the rows expect both INT32_MIN and 4294967295, which no
  // 32-bit type can hold together.
  std::int64_t line;
};

TEST(HeapMessages, ReadsEachMessageInTheOldAndTheNewWidths) {
  // A negative size stands for the 32-bit pattern it was printed from, so 2^32 is added:
  // -1294967296 + 4294967296 = 3000000000, and the calloc's -5 becomes 4294967291. The result
  // stays within 32 bits and is not sign-extended to 64. A positive number is taken as it stands,
  // up to UINT64_MAX.
  const Accepted cases[] = {
      {"-> malloc(size:10 bytes, file: a.c line number:1)", K::MallocIn, 10, 0, 0, "a.c", 1},
      // Older writers showed sizes as 32-bit signed numbers.
      {"-> malloc(size:-1294967296 bytes, file: a.c line number:2)", K::MallocIn, 3000000000u, 0, 0,
       "a.c", 2},
      {"-> malloc(size:-2147483648 bytes, file: a.c line number:2)", K::MallocIn, 2147483648u, 0, 0,
       "a.c", 2},
      {"-> malloc(size:-1 bytes, file: a.c line number:2)", K::MallocIn, 0xFFFFFFFFu, 0, 0, "a.c",
       2},
      // Newer writers show the whole 64-bit value.
      {"-> malloc(size:18446744073709551615 bytes, file: a.c line number:3)", K::MallocIn,
       UINT64_MAX, 0, 0, "a.c", 3},
      {"-> realloc(size:1099511627776 bytes, file: b.c line number:-2147483648)", K::ReallocIn,
       1ULL << 40, 0, 0, "b.c", INT32_MIN},
      {"-> strdup(size:4 bytes, file: [NULL] line number:4294967295)", K::StrdupIn, 4, 0, 0,
       "[NULL]", 4294967295LL},
      {"-> calloc(number:3 bytes, size:5 bytes, file: c.c line number:7)", K::CallocIn, 5, 3, 0,
       "c.c", 7},
      {"-> calloc(number:4294967296 bytes, size:-5 bytes, file: c.c line number:7)", K::CallocIn,
       4294967291u, 1ULL << 32, 0, "c.c", 7},
      {"-> free(ptr:0x0000BEEF, file: d.c, line number:9)", K::FreeIn, 0, 0, 0xBEEF, "d.c", 9},
      {"-> free(ptr:0x7f00deadbeef, file: d.c, line number:9)", K::FreeIn, 0, 0, 0x7F00DEADBEEF,
       "d.c", 9},
      {"<- malloc at 0x00001000 successful for 10 bytes", K::MallocOut, 10, 0, 0x1000, "", 0},
      {"<- calloc at 0x00000000 successful for 15 bytes", K::CallocOut, 15, 0, 0, "", 0},
      {"<- realloc at 0xFFFFFFFFFFFFFFFF successful for 0 bytes", K::ReallocOut, 0, 0, UINT64_MAX,
       "", 0},
      {"<- strdup", K::StrdupOut, 0, 0, 0, "", 0},
      {"<- free at 0x00001000 successful", K::FreeOut, 0, 0, 0x1000, "", 0},
      // A file is what lies before the last " line number:", whatever it holds.
      {"-> malloc(size:1 bytes, file: x line number:5) line number:6)", K::MallocIn, 1, 0, 0,
       "x line number:5)", 6},
      {"-> free(ptr:0x1, file: , line number:2, line number:3)", K::FreeIn, 0, 0, 1,
       ", line number:2", 3},
      {"-> malloc(size:0 bytes, file:  line number:0)", K::MallocIn, 0, 0, 0, "", 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<HeapMessage> m = parse_heap_message(c.text);
    // Stops before an empty optional is dereferenced. ASSERT leaves the whole test, so the rows
    // after a refused one are not tried in that run.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->size, c.size);
    EXPECT_EQ(m->number, c.number);
    EXPECT_EQ(m->ptr, c.ptr);
    EXPECT_EQ(m->file, c.file);
    EXPECT_EQ(m->line, c.line);
    // Holds for the rows with an empty file or no site at all as well: an empty file name alone
    // must not pass for a cut one.
    EXPECT_FALSE(m->site_cut);
  }
}

TEST(HeapMessages, RefusesNumbersOutOfRangeAndTextsThatAreNoneOfTheTen) {
  // Several rows sit one step outside a limit: 18446744073709551616 is 2^64, -2147483649 is one
  // below the lowest 32-bit signed number, and 4294967296 is one above the highest line number
  // accepted. The pointer padded with zeros past sixteen digits is refused although its value is
  // only 1. Others differ from a good message by a single character, such as a trailing space, or
  // by the comma that free, unlike malloc, has before "line number".
  const char* refused[] = {
      "-> malloc(size:99999999999999999999999 bytes, file: a.c line number:1)",
      "-> malloc(size:18446744073709551616 bytes, file: a.c line number:1)",
      "-> malloc(size:-2147483649 bytes, file: a.c line number:1)",
      "-> malloc(size:-0 bytes, file: a.c line number:1)",
      "-> malloc(size: 1 bytes, file: a.c line number:1)",
      "-> malloc(size:1 bytes, file: a.c line number:4294967296)",
      "-> malloc(size:1 bytes, file: a.c line number:-2147483649)",
      "-> malloc(size:1 bytes, file: a.c line number:)",
      "-> malloc(size:1 bytes, file: a.c line number:1",
      "-> malloc(size:1 bytes, file: a.c line number:1) ",
      "-> malloc(size:1 bytes, file: a.c)",
      "-> malloc(size:bytes, file: a.c line number:1)",
      "-> calloc(number:1 bytes, file: a.c line number:1)",
      "-> free(ptr:0x, file: a.c, line number:1)",
      "-> free(ptr:0x00000000000000001, file: a.c, line number:1)",
      "-> free(ptr:1234, file: a.c, line number:1)",
      "-> free(ptr:0x1, file: a.c line number:1)",
      "<- malloc at 0x1 successful for 1 bytes and more",
      "<- malloc at 0x1G successful for 1 bytes",
      "<- free at 0x1 successful!",
      "<- strdup ",
      "<- mmap at 0x1 successful for 1 bytes",
      "-> mmap(size:1 bytes, file: a.c line number:1)",
      "",
      "->",
  };
  // EXPECT rather than ASSERT, so one text wrongly accepted does not hide the rest; the text
  // itself is printed, since the loop sets no trace.
  for (const char* text : refused) EXPECT_FALSE(parse_heap_message(text).has_value()) << text;
}

TEST(HeapMessages, ALongFileIsReadAndACutSiteKeepsWhatItHolds) {
  const std::string file(45000, 'f');
  const std::optional<HeapMessage> m =
      parse_heap_message("-> malloc(size:8 bytes, file: " + file + " line number:3)");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->file.size(), file.size());
  EXPECT_EQ(m->line, 3);

  // The trace cuts a text at 512 characters: 495 of it and the marker.
  const std::string head = "-> malloc(size:64 bytes, file: /long/";
  // The 10 is the length of "HEAPI__F: ", which counts toward the 512 characters but is stripped
  // before the parser sees the text. So 485 characters of message and the 17 of the marker make
  // 502, and the next check adds the 10 back.
  const std::string body = head + std::string(495 - 10 - head.size(), 'p') + "####TRUNCATED####";
  ASSERT_EQ(body.size() + 10, 512U);
  const std::optional<HeapMessage> cut = parse_heap_message(body);
  ASSERT_TRUE(cut.has_value());
  EXPECT_TRUE(cut->site_cut);
  EXPECT_EQ(cut->size, 64U);
  // The last 6 characters of `head` are "/long/", so the expected file is that and the run of 'p'
  // up to the marker, with the marker itself left out.
  EXPECT_EQ(cut->file, body.substr(head.size() - 6, 495 - 10 - head.size() + 6));
  EXPECT_EQ(cut->line, 0);
  // The marker in a short text is not a cut.
  EXPECT_FALSE(parse_heap_message("-> malloc(size:1 bytes, file: a####TRUNCATED####").has_value());
}

// Replays `lines` ("T text": T the thread, 0 or 1, of pid 100) and returns the ledger's report.
struct Replayed {
  qtool::HeapReport report;
  // One outcome for each line replayed, in the order of the lines, so a test can tell which
  // message broke a call.
  std::vector<HeapReplay::Outcome> outcomes;
};
// The first character of a line picks the thread, '0' giving 100 and '1' giving 101, and the text
// starts after the space that follows it. The "HEAPI__F: " prefix is added here, so the lines
// given must not hold it.
Replayed replay(const std::vector<std::string>& lines) {
  HeapLedger ledger;
  HeapReplay r(ledger);
  Replayed out;
  for (const std::string& l : lines)
    out.outcomes.push_back(r.entry(100, 100 + (l[0] - '0'), 0, "HEAPI__F: " + l.substr(2)));
  // Comes before the report is taken, because the input may end inside a call: a free without its
  // exit message must still be in the report.
  r.finish();
  out.report = ledger.report();
  return out;
}

using O = HeapReplay::Outcome;

TEST(HeapReplay, SizesAreWholeSixtyFourBitValues) {
  // A realloc of 2^40 bytes that fails keeps its block; a leak of 4 GiB is 4 GiB.
  const Replayed r = replay({
      "0 -> malloc(size:8 bytes, file: a.c line number:1)",
      "0 <- malloc at 0x00001000 successful for 8 bytes",
      "0 -> realloc(size:1099511627776 bytes, file: a.c line number:2)",
      "0 -> free(ptr:0x00001000, file: a.c, line number:2)",
      "0 <- free at 0x00001000 successful",
      "0 -> malloc(size:1099511627776 bytes, file: a.c line number:2)",
      "0 <- malloc at 0x00000000 successful for 1099511627776 bytes",
      "0 <- realloc at 0x00000000 successful for 1099511627776 bytes",
      "0 -> malloc(size:4294967296 bytes, file: a.c line number:3)",
      "0 <- malloc at 0x00002000 successful for 4294967296 bytes",
      "0 -> free(ptr:0x00001000, file: a.c, line number:4)",
      "0 <- free at 0x00001000 successful",
  });
  EXPECT_EQ(r.report.failed_reallocs, 1U);
  EXPECT_TRUE(r.report.double_frees.empty());
  EXPECT_TRUE(r.report.unknown_frees.empty());
  ASSERT_EQ(r.report.sites.size(), 1U);
  // Only the block at 0x2000 is left. Its 2^32 bytes would show as 0 in a 32-bit size.
  EXPECT_EQ(r.report.sites[0].bytes, 4294967296U);
  EXPECT_EQ(r.report.live_bytes, 4294967296U);
  for (O o : r.outcomes) EXPECT_EQ(o, O::Replayed);
}

TEST(HeapReplay, MalformedMessagesAreCountedAndSkipped) {
  HeapLedger ledger;
  HeapReplay r(ledger);
  // A text that would parse as a heap message is still passed over when its prefix is another one,
  // and it does not add to the malformed count checked below.
  EXPECT_EQ(r.entry(1, 1, 0, "OTHER  T: -> malloc(size:1 bytes, file: a line number:1)"),
            O::NotHeap);
  EXPECT_EQ(r.entry(1, 1, 0,
                    "HEAPI__F: -> malloc(size:99999999999999999999999 bytes, file: a.c "
                    "line number:1)"),
            O::Malformed);
  // The prefix is right but the space after it is missing, which makes the entry malformed rather
  // than not a heap message.
  EXPECT_EQ(r.entry(1, 1, 0, "HEAPI__F:-> free(ptr:0x1, file: a, line number:1)"), O::Malformed);
  // A good call straight after the bad entries replays in full: a malformed message leaves no
  // half-open call behind on the thread.
  EXPECT_EQ(r.entry(1, 1, 0, "HEAPI__F: -> malloc(size:2 bytes, file: a.c line number:1)"),
            O::Replayed);
  EXPECT_EQ(r.entry(1, 1, 0, "HEAPI__F: <- malloc at 0x00000010 successful for 2 bytes"),
            O::Replayed);
  EXPECT_EQ(r.malformed(), 2U);
  EXPECT_EQ(ledger.report().live_blocks, 1U);
}

// A thread's first messages may belong to a call that began before the input, so an exit without
// its entry is no break there. Once a call has been seen whole, the same thing means a lost
// message and is reported as Broken, yet what the message says is still used: the lone malloc exit
// at 0x3000 leaves one live block.
TEST(HeapReplay, CallsThatLostMessagesAreBrokenOnceTheThreadIsUnderWay) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<O> outcomes;
    std::uint64_t live, unknown_frees, double_frees;
  };
  const std::string malloc_in = "-> malloc(size:8 bytes, file: a.c line number:1)";
  const std::string malloc_out = "<- malloc at 0x00001000 successful for 8 bytes";
  const std::string free_in = "-> free(ptr:0x00001000, file: a.c, line number:2)";
  const std::string free_out = "<- free at 0x00001000 successful";
  // In the last case the first free entry is taken as the realloc's own step, and the second, on
  // the same thread, breaks the realloc off. Only the second one frees 0x1000, hence no live block
  // and no double free; counting both would report one.
  const Case cases[] = {
      {"the input begins inside a realloc: its tail counts the block, no break",
       {"0 <- free at 0x00000500 successful", "0 " + malloc_in, "0 " + malloc_out,
        "0 <- realloc at 0x00001000 successful for 8 bytes", "0 " + free_in, "0 " + free_out},
       {O::Replayed, O::Replayed, O::Replayed, O::Replayed, O::Replayed, O::Replayed},
       0,
       1,
       0},
      {"a free whose exit message was lost still frees its block",
       {"0 " + malloc_in, "0 " + malloc_out, "0 " + free_in,
        "0 -> malloc(size:1 bytes, file: a.c line number:3)",
        "0 <- malloc at 0x00002000 successful for 1 bytes"},
       {O::Replayed, O::Replayed, O::Replayed, O::Broken, O::Replayed},
       1,
       0,
       0},
      {"an exit message whose entry message was lost, once under way",
       {"0 " + malloc_in, "0 " + malloc_out, "0 " + free_in, "0 " + free_out,
        "0 <- malloc at 0x00003000 successful for 4 bytes"},
       {O::Replayed, O::Replayed, O::Replayed, O::Replayed, O::Broken},
       1,
       0,
       0},
      {"another thread's messages between a call's are no break",
       {"0 " + malloc_in, "1 -> free(ptr:0x00009000, file: b.c, line number:1)", "0 " + malloc_out,
        "1 <- free at 0x00009000 successful"},
       {O::Replayed, O::Replayed, O::Replayed, O::Replayed},
       1,
       1,
       0},
      {"a free under way at the end of the input is counted: the process stopped in it",
       {"0 " + malloc_in, "0 " + malloc_out, "0 " + free_in, "0 " + free_out, "0 " + free_in},
       {O::Replayed, O::Replayed, O::Replayed, O::Replayed, O::Replayed},
       0,
       0,
       1},
      {"a realloc that lost its second hold leaves its old block to the next free",
       {"0 " + malloc_in, "0 " + malloc_out, "0 -> realloc(size:9 bytes, file: a.c line number:5)",
        "0 " + free_in, "0 " + free_in, "0 " + free_out},
       {O::Replayed, O::Replayed, O::Replayed, O::Replayed, O::Broken, O::Replayed},
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Replayed r = replay(c.lines);
    // Compares the lengths as well as the values, so a case needs exactly one outcome for each of
    // its lines.
    EXPECT_EQ(r.outcomes, c.outcomes);
    EXPECT_EQ(r.report.live_blocks, c.live);
    EXPECT_EQ(r.report.unknown_frees.size(), c.unknown_frees);
    EXPECT_EQ(r.report.double_frees.size(), c.double_frees);
  }
}

TEST(HeapLedger, TakesWholeCallsAndKeepsRunningTotals) {
  HeapLedger ledger;
  using C = HeapCall::Kind;
  const qtool::HeapSite site{"r.c", 1};
  // After the site come the size, the pointer returned or freed, and last the old block, which
  // only a realloc fills in.
  ledger.call({C::Malloc, 1, 1, 10, site, 100, 0x10, 0});
  // 100 + UINT64_MAX would wrap round to 99; the running total stops at the maximum instead.
  ledger.call({C::Calloc, 1, 1, 11, site, UINT64_MAX, 0x20, 0});
  EXPECT_EQ(ledger.blocks_in_use(), 2U);
  EXPECT_EQ(ledger.bytes_in_use(), UINT64_MAX);           // saturated
  ledger.call({C::Realloc, 1, 1, 12, site, 0, 0, 0x10});  // size 0, null: the block released
  ledger.call({C::Free, 1, 1, 13, site, 0, 0x10, 0});     // so this one is a double free
  ledger.call({C::Free, 2, 2, 14, site, 0, 0x20, 0});     // another process: unknown
  const qtool::HeapReport r = ledger.report();
  EXPECT_EQ(r.live_blocks, 1U);
  // Just the calloc's block at 0x20 is left. Taking 100 off the saturated total would give
  // UINT64_MAX - 100, so the report must not be built that way.
  EXPECT_EQ(r.live_bytes, UINT64_MAX);
  EXPECT_EQ(r.double_frees.size(), 1U);
  EXPECT_EQ(r.unknown_frees.size(), 1U);
  // The malloc, the calloc and the realloc: a realloc counts as an allocation even when it
  // returned null and only released its block.
  EXPECT_EQ(r.allocations, 3U);
  // Padded with zeros to eight hexadecimal digits; a longer address, as in the next check, is
  // shown whole and not cut to eight.
  EXPECT_EQ(qtool::pointer_text(0x10), "0x00000010");
  EXPECT_EQ(qtool::pointer_text(0x7F00DEADBEEF), "0x7F00DEADBEEF");
}

// What a gap may explain: a block allocated before it (its free may be in
// the gap), a double free whose frees it separates, a free of an unknown
// block after it.  What lies wholly on one side of every gap is sound.
TEST(HeapLedger, MarksWhatAGapInTheInputMayExplain) {
  HeapLedger ledger;
  using C = HeapCall::Kind;
  const qtool::HeapSite a{"a.c", 1};
  const qtool::HeapSite b{"b.c", 2};
  ledger.call({C::Free, 1, 1, 0, a, 0, 0x90, 0});  // unknown, no gap before it
  ledger.call({C::Malloc, 1, 1, 0, a, 8, 0x10, 0});
  ledger.call({C::Malloc, 1, 1, 0, a, 8, 0x20, 0});
  ledger.call({C::Free, 1, 1, 0, a, 0, 0x20, 0});
  ledger.gap();
  ledger.call({C::Free, 1, 1, 0, b, 0, 0x20, 0});  // double, across the gap
  ledger.call({C::Free, 1, 1, 0, b, 0, 0x30, 0});  // unknown, after the gap
  ledger.call({C::Malloc, 1, 1, 0, b, 4, 0x40, 0});
  ledger.call({C::Free, 1, 1, 0, b, 0, 0x40, 0});
  ledger.call({C::Free, 1, 1, 0, b, 0, 0x40, 0});  // double, both after the gap
  ledger.call({C::Malloc, 1, 1, 0, b, 4, 0x50, 0});
  const qtool::HeapReport r = ledger.report();
  EXPECT_EQ(r.live_blocks, 2U);
  // This is 0x10. The other live block, 0x50, was allocated after the gap, and 0x20 was freed
  // before it.
  EXPECT_EQ(r.live_blocks_before_gap, 1U);
  ASSERT_EQ(r.sites.size(), 2U);
  // The checks by index rely on this order: a.c with its 8 live bytes first, then b.c with 4.
  EXPECT_EQ(r.sites[0].site, a);
  EXPECT_EQ(r.sites[0].blocks_before_gap, 1U);
  EXPECT_EQ(r.sites[1].blocks_before_gap, 0U);
  // The bad frees are listed in the order of the calls: 0x20 then 0x40 here, and 0x90 then 0x30
  // among the unknown ones.
  ASSERT_EQ(r.double_frees.size(), 2U);
  EXPECT_TRUE(r.double_frees[0].across_gap);
  EXPECT_FALSE(r.double_frees[1].across_gap);
  ASSERT_EQ(r.unknown_frees.size(), 2U);
  EXPECT_FALSE(r.unknown_frees[0].across_gap);
  EXPECT_TRUE(r.unknown_frees[1].across_gap);
}

// Two live blocks of one address: a trace's free takes the latest (the
// earlier one lost its free), a record's the earliest (the later one was
// stamped before the free it follows).  A fork child's copy holds them all,
// inherited, and the bad frees tell a double free from an unknown one.
TEST(HeapBlocks, TwinsGoToTheFreeTheOwnerChoosesAndAForkCopiesThemInherited) {
  using Blocks = qtool::HeapBlocks<std::uint64_t>;
  struct Case {
    Blocks::Twins twins;
    // The site and size of the twin that remains after one release: the first block (1, 10) when
    // the latest goes, the second (2, 20) when the earliest does.
    std::uint64_t left_site, left_bytes;
  };
  for (const Case& c :
       {Case{Blocks::Twins::FreeLatest, 1, 10}, Case{Blocks::Twins::FreeEarliest, 2, 20}}) {
    Blocks b(c.twins);
    b.allocate(0x10, {1, 10, 0, false});
    b.allocate(0x10, {2, 20, 0, false});
    b.allocate(0x30, {3, 5, 0, false});
    EXPECT_EQ(b.blocks(), 3U);
    EXPECT_EQ(b.bytes(), 35U);
    // Copied while the three blocks are live and before any release, so the checks at the end show
    // that the parent's later frees do not reach the copy.
    const Blocks child = b.forked();
    // The second argument identifies the free and comes back later as `first`; the third is the
    // number of gaps seen by then.
    ASSERT_TRUE(b.release(0x10, 7, 0));
    // The twins hold 30 bytes together, and all but the one left are taken off: 35 - (30 - 10) =
    // 15 for FreeLatest and 35 - (30 - 20) = 25 for FreeEarliest.
    EXPECT_EQ(b.bytes(), 35U - (30 - c.left_bytes));
    std::vector<Blocks::Block> left;
    b.for_each([&](const Blocks::Block& k) {
      if (k.site != 3) left.push_back(k);
    });
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0].site, c.left_site);
    EXPECT_EQ(left[0].bytes, c.left_bytes);
    // Takes the remaining twin whichever order was chosen. With both gone the next release returns
    // false, and the caller asks `bad_free` why.
    ASSERT_TRUE(b.release(0x10, 8, 1));
    EXPECT_FALSE(b.release(0x10, 9, 1));
    const Blocks::BadFree twice = b.bad_free(0x10, 2);
    EXPECT_TRUE(twice.twice);
    // The most recent release of the address, 8, and not the earlier 7.
    EXPECT_EQ(twice.first, 8U);
    // That release was made at gap count 1 and this free comes at 2, so a gap lies between them;
    // asked at count 1, the next check finds none.
    EXPECT_TRUE(twice.across_gap);
    EXPECT_FALSE(b.bad_free(0x10, 1).across_gap);
    EXPECT_FALSE(b.bad_free(0x20, 1).twice);
    // An address with no release on record has nothing to measure from, so one gap anywhere before
    // the free is enough, and with a count of 0 there is none.
    EXPECT_TRUE(b.bad_free(0x20, 1).across_gap);
    EXPECT_FALSE(b.bad_free(0x20, 0).across_gap);

    EXPECT_EQ(child.blocks(), 3U);
    EXPECT_EQ(child.bytes(), 35U);
    std::size_t inherited = 0;
    child.for_each([&](const Blocks::Block& k) { inherited += k.inherited ? 1 : 0; });
    EXPECT_EQ(inherited, 3U);
    EXPECT_FALSE(child.bad_free(0x10, 0).twice) << "a child's frees are its own";
  }
}

}  // namespace
