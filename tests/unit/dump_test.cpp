// The hex dump: the line layout, the splitting into pieces of 32 bytes, the
// ASCII and EBCDIC columns, the reports, and the rings the lines go to.
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "region.hpp"
#include "ring.hpp"
#include "trace.hpp"

namespace {

using quavtrac::Reader;
using quavtrac::RingRef;
using Strings = std::vector<std::string>;
using Bytes = std::vector<unsigned char>;

// Walks one ring in append order and copies its texts out, so a test can compare a whole ring as a
// vector. A text is taken by its stored length, and the byte right behind it must still be a NUL.
Strings texts_of(const RingRef& ring) {
  Strings texts;
  quavtrac::walk_ring(ring, Reader::FetchPidTid, [&texts](const quavtrac::EntryView& e) {
    EXPECT_EQ(e.text()[e.text_length()], '\0');
    texts.emplace_back(e.text(), e.text_length());
  });
  return texts;
}

// The tests read these three views after the same calls. In the cases here a dumped line reaches
// the private ring whatever its class, the main ring when its class is selected, and a component
// ring when id 98 or 99 names it.
Strings private_texts() { return texts_of(quavtrac::private_ring()); }
Strings main_texts() { return texts_of(quavtrac::main_ring(pxtr_hdr)); }
Strings comp_texts(int id) { return texts_of(quavtrac::component_ring(pxtr_hdr, id)); }

// A dump line put together column by column: the hexadecimal part fills 74
// columns after the prefix, the ASCII part 34.
std::string line(const std::string& prefix, const std::string& hex, const std::string& ascii,
                 const std::string& ebcdic) {
  // The prefix counts with at most 100 characters, as in the dump. The padding below needs hex of
  // at most 74 and ascii of at most 34 characters: the subtraction is unsigned, so a longer string
  // would ask for an enormous padding.
  std::string l = prefix.substr(0, 100);
  l += hex + std::string(74 - hex.size(), ' ');
  l += ascii + std::string(34 - ascii.size(), ' ');
  return l + ebcdic;
}

// The hexadecimal column of some bytes, as printf writes them.
std::string hex_of(const unsigned char* p, std::size_t n) {
  std::string hex;
  char two[3];
  for (std::size_t j = 0; j < n; ++j) {
    // A blank opens each group of four bytes, so 32 bytes take 8 * 9 = 72 columns and leave two
    // blanks of the 74.
    if (j % 4 == 0) hex += ' ';
    std::snprintf(two, sizeof two, "%02X", p[j]);
    hex += two;
  }
  return hex;
}

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(quavtrac::arm_trace(), 0);
    ASSERT_NE(pxtr_hdr, nullptr);
  }
};

// Both expected lines are literals, built without line() and hex_of(), so this test also anchors
// the layout that those helpers assume for the others.
TEST_F(DumpTest, WritesTheExampleLinesByteForByte) {
  const Bytes five{0x48, 0x69, 0x00, 0xC1, 0x81};
  xtr_dump_bytes("ABC    D:", five.data(), 5);
  Bytes block;
  for (int b = 0xC0; b <= 0xDF; ++b) block.push_back(static_cast<unsigned char>(b));
  xtr_dump_bytes("ABC    D:", block.data(), 32);

  // Five bytes use 12 of the 74 hexadecimal columns and 5 of the 34 ASCII columns, hence 62 and 29
  // blanks: 9 + 74 + 34 + 5 = 122 characters. No padding follows the EBCDIC column.
  const std::string first =
      "ABC    D: 486900C1 81" + std::string(62, ' ') + "Hi..." + std::string(29, ' ') + "...Aa";
  const std::string second =
      "ABC    D: C0C1C2C3 C4C5C6C7 C8C9CACB CCCDCECF D0D1D2D3 D4D5D6D7 D8D9DADB DCDDDEDF  " +
      std::string(32, '.') + "  {ABCDEFGHI......}JKLMNOPQR......";
  ASSERT_EQ(first.size(), 122u);
  ASSERT_EQ(second.size(), 149u);
  EXPECT_EQ(private_texts(), (Strings{first, second}));
  EXPECT_EQ(main_texts(), Strings{}) << "class D is not selected by default";
}

TEST_F(DumpTest, ShowsEveryByteInTheAsciiAndEbcdicColumns) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  xtr_dump_bytes("ABC    T:", all.data(), 256);
  const char* const ascii[8] = {
      "................................",  " !\"#$%&'()*+,-./0123456789:;<=>?",
      "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_", "'abcdefghijklmnopqrstuvwxyz{|}~.",
      "................................",  "................................",
      "................................",  "................................"};
  const char* const ebcdic[8] = {
      "................................", "................................",
      "............<(+|&.........!$*);.", "-/........|,%_>?..........:#@'=\"",
      ".abcdefghi.{.....jklmnopqr.}....", "..stuvwxyz...[...............]..",
      "{ABCDEFGHI......}JKLMNOPQR......", "\\.STUVWXYZ......0123456789......"};
  Strings expected;
  // The 256 bytes make 8 lines, and row k of both tables covers the bytes from 32 * k to 32 * k +
  // 31; row 2, for example, starts at 0x40.
  for (int k = 0; k < 8; ++k)
    expected.push_back(line("ABC    T:", hex_of(all.data() + 32 * k, 32), ascii[k], ebcdic[k]));
  EXPECT_EQ(private_texts(), expected);
  EXPECT_EQ(main_texts(), expected) << "class T is selected by default";
}

// 0x60 shows as an apostrophe in the ASCII column and as a hyphen in the EBCDIC column. The ASCII
// blank 0x20 stays a blank, but the EBCDIC blank 0x40 is printed as a dot.
TEST_F(DumpTest, ShowsTheColumnCasesOf0x60And0x40And0x20) {
  const Bytes three{0x60, 0x40, 0x20};
  xtr_dump_bytes("ABC    T:", three.data(), 3);
  EXPECT_EQ(private_texts(), Strings{line("ABC    T:", " 604020", "'@ ", "-..")});
}

TEST_F(DumpTest, CutsTheBlockIntoPiecesOf32Bytes) {
  Bytes data;
  for (int i = 0; i < 64; ++i) data.push_back(static_cast<unsigned char>('A' + i % 26));
  const struct {
    int length;
    std::vector<std::size_t> pieces;
  } cases[] = {{32, {32}}, {33, {32, 1}}, {64, {32, 32}}, {1, {1}}, {0, {}}, {-7, {}}};
  const std::string prefix = "ABC    L:";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // The ring keeps the lines of the earlier cases, so the new ones start at this index. Lengths
    // 0 and -7 must add none.
    const std::size_t before = private_texts().size();
    xtr_dump_bytes(prefix.c_str(), data.data(), c.length);
    const Strings all = private_texts();
    ASSERT_EQ(all.size() - before, c.pieces.size());
    std::size_t offset = 0;
    for (std::size_t k = 0; k < c.pieces.size(); ++k) {
      const std::size_t n = c.pieces[k];
      const std::string& text = all[before + k];
      const std::string chars(reinterpret_cast<const char*>(data.data() + offset), n);
      // 74 hexadecimal columns, 34 ASCII columns and n EBCDIC characters make up the 108 + n.
      ASSERT_EQ(text.size(), prefix.size() + 108 + n);
      // Letters show as themselves in the ASCII column; the EBCDIC column
      // starts at the same place in a short last line.
      EXPECT_EQ(text.substr(0, prefix.size() + 74 + n),
                line(prefix, hex_of(data.data() + offset, n), chars, "")
                    .substr(0, prefix.size() + 74 + n));
      // The unused ASCII columns are blanks, 33 of them for a piece of one byte.
      EXPECT_EQ(text.substr(prefix.size() + 74 + n, 34 - n), std::string(34 - n, ' '));
      offset += n;
    }
  }
  EXPECT_EQ(main_texts(), Strings{});
}

TEST_F(DumpTest, ReportsNullDataAndWritesNoLine) {
  // A null pointer is reported even when the length is 0, so an empty block does not hide it.
  for (int length : {16, 0}) {
    SCOPED_TRACE(length);
    const std::size_t before = private_texts().size();
    xtr_dump_bytes_cb(98, "ABC    D:", nullptr, length);
    const Strings all = private_texts();
    EXPECT_EQ(
        Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        Strings{
            "XTRACE F: [ABC    D:] #### BAD POINTER (0x00000000) PASSED TO xtr_dump_bytes ####"});
  }
  EXPECT_EQ(main_texts().size(), 2u) << "the reports are class F";
  EXPECT_EQ(comp_texts(98), Strings{}) << "reports never go to a component buffer";
}

// The class letter is the eighth character of the prefix, here x. The private ring shows the
// order, report before line. The main ring gets the report, which is class F itself, and buffer 98
// gets the line without the report.
TEST_F(DumpTest, ReportsAnInvalidClassLetterFirstThenDumps) {
  const Bytes four{0x01, 0x02, 0x03, 0x04};
  xtr_dump_bytes_cb(98, "ABC    x:", four.data(), 4);
  const std::string report =
      "XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [x] in [ABC    x:]";
  const std::string dumped = line("ABC    x:", " 01020304", "....", "....");
  EXPECT_EQ(private_texts(), (Strings{report, dumped}));
  EXPECT_EQ(main_texts(), Strings{report}) << "an invalid letter never selects the lines";
  EXPECT_EQ(comp_texts(98), Strings{dumped});
}

TEST_F(DumpTest, AnEmptyOrShortPrefixHasNoClassLetter) {
  const Bytes two{0xAB, 0xCD};
  // Both prefixes end before the eighth character, where the class letter would stand. The bytes
  // are dumped all the same, behind the prefix at its own length.
  for (const char* prefix : {"", "ABC"}) {
    SCOPED_TRACE(prefix);
    const std::size_t before = private_texts().size();
    xtr_dump_bytes(prefix, two.data(), 2);
    const Strings all = private_texts();
    // The letter counts as 0, which ends the report's text after "[".
    EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              (Strings{"XTR    F:#### INVALID XTR_DUMP_BYTES PREFIX TRACE CRITERIA [",
                       line(prefix, " ABCD", "..", "..")}));
  }
}

TEST_F(DumpTest, UsesAtMost100CharactersOfThePrefix) {
  std::string prefix = "ABC    T:";
  // Appends a to z over and over up to 150 characters, 50 more than a line takes. The class letter
  // T lies in the part that is kept, so the lines stay selected.
  for (char c = 'a'; prefix.size() < 150; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
    prefix += c;
  Bytes data(40, 0x5A);
  xtr_dump_bytes(prefix.c_str(), data.data(), 40);
  const Strings texts = private_texts();
  ASSERT_EQ(texts.size(), 2u);
  // The cut prefix gives 100 + 74 + 34 + 32 = 240 characters.
  EXPECT_EQ(texts[0].size(), 240u);
  EXPECT_EQ(texts[0].substr(0, 100), prefix.substr(0, 100));
  EXPECT_EQ(texts[0].substr(100, 9), " 5A5A5A5A");
  // 0x5A is Z in ASCII and an exclamation mark in EBCDIC, so swapped columns would show. line()
  // cuts the prefix itself.
  EXPECT_EQ(texts[0],
            line(prefix, hex_of(data.data(), 32), std::string(32, 'Z'), std::string(32, '!')));
  EXPECT_EQ(texts[1],
            line(prefix, hex_of(data.data(), 8), std::string(8, 'Z'), std::string(8, '!')));
  EXPECT_EQ(main_texts(), texts);
}

// Each call dumps 40 bytes and so writes two lines. An id other than 98 and 99 adds nothing to
// either component buffer and causes no report, since the private ring grows by just those two
// lines.
TEST_F(DumpTest, ComponentIdsNameBuffer98And99Only) {
  const Bytes data(40, 0xF1);
  const struct {
    int id;
    std::size_t in98, in99;
  } cases[] = {{98, 2, 0}, {99, 0, 2}, {97, 0, 0}, {100, 0, 0}, {0, 0, 0}};
  // The rings are not emptied between cases, so the expected sizes are running totals.
  std::size_t total98 = 0, total99 = 0, total_private = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    xtr_dump_bytes_cb(c.id, "ABC    D:", data.data(), 40);
    total98 += c.in98;
    total99 += c.in99;
    total_private += 2;
    EXPECT_EQ(comp_texts(98).size(), total98);
    EXPECT_EQ(comp_texts(99).size(), total99);
    EXPECT_EQ(private_texts().size(), total_private);
  }
  const std::string first =
      line("ABC    D:", hex_of(data.data(), 32), std::string(32, '.'), std::string(32, '1'));
  EXPECT_EQ(comp_texts(98).at(0), first);
  EXPECT_EQ(comp_texts(99).at(0), first);
}

TEST_F(DumpTest, LeavesErrnoAndEndsAtAFailedLock) {
  const Bytes data(70, 0x00);
  errno = 4321;
  xtr_dump_bytes("ABC    T:", data.data(), 70);
  EXPECT_EQ(errno, 4321);
  // 70 bytes are cut into 32 + 32 + 6.
  EXPECT_EQ(private_texts().size(), 3u);
  errno = 99;
  xtr_dump_bytes("ABC    T:", nullptr, 4);
  EXPECT_EQ(errno, 99);

  // Removing the semaphore set makes the next lock attempt fail. The dump must then append
  // nothing, not even to the private ring, and still hand errno back unchanged.
  ASSERT_EQ(::semctl(quavtrac::hdr::LockSemId::get(pxtr_hdr), 0, IPC_RMID), 0);
  const Strings before = private_texts();
  errno = 12;
  xtr_dump_bytes_cb(98, "ABC    T:", data.data(), 70);
  EXPECT_EQ(errno, 12);
  EXPECT_EQ(private_texts(), before);
  EXPECT_EQ(comp_texts(98), Strings{});
}

TEST_F(DumpTest, ThrottlesAfterEachLineOfASelectedDump) {
  namespace hdr = quavtrac::hdr;
  const Bytes data(64, 0x11);
  // With these three fields set, a selected line yields once, and it sleeps as well when the count
  // of new entries has passed 240.
  hdr::EventWaiter::set(pxtr_hdr, 1);
  hdr::NotifyRequested::set(pxtr_hdr, 1);
  hdr::Throttle::set(pxtr_hdr, 1);
  const struct {
    const char* prefix;
    std::uint32_t new_entries;
    std::uint64_t yields, sleeps;
  } cases[] = {
      {"ABC    T:", 250, 2, 2},  // both lines past 240
      {"ABC    F:", 239, 2, 1},  // 240 after the first line, 241 after the second
      {"ABC    D:", 250, 0, 0},  // not selected
      {"ABC    x:", 250, 0, 0},  // an invalid letter never selects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Set anew for each case because the dumps raise the count. Starting at 239, the first line
    // brings it to exactly 240, which is not enough to sleep, and the second to 241.
    hdr::NewEntries::set(pxtr_hdr, c.new_entries);
    // The counters run on over the cases, so the checks use differences.
    const quavtrac::ThrottleCounts before = quavtrac::throttle_counts();
    xtr_dump_bytes(c.prefix, data.data(), 64);
    const quavtrac::ThrottleCounts after = quavtrac::throttle_counts();
    // The invalid-letter report is a selected class-F call of its own.
    const std::uint64_t report = c.prefix[7] == 'x' ? 1 : 0;
    EXPECT_EQ(after.yields - before.yields, c.yields + report);
    EXPECT_EQ(after.sleeps - before.sleeps, c.sleeps + report);
  }
}

}  // namespace
