// The criteria build and the selection over a region of our own: pxtr_hdr
// points at a zeroed xtr_hdr on the heap, so no segment is involved.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "arm.hpp"
#include "criteria.hpp"
#include "identity.hpp"
#include "region.hpp"

namespace quavtrac {
namespace {

constexpr int T = 0, F = 1, D = 2, L = 3;

class Criteria : public ::testing::Test {
 protected:
  void SetUp() override {
    region_ = std::make_unique<xtr_hdr>();
    pxtr_hdr = region_.get();
    for (int i = 0; i < 10; ++i) line(i, "", "");
  }
  void TearDown() override { pxtr_hdr = nullptr; }

  byte_t* base() { return reinterpret_cast<byte_t*>(region_.get()); }
  byte_t* line_at(int i) {
    return base() + hdr::kCriteria + static_cast<std::size_t>(i) * crit::kSize;
  }

  // Writes line i: prefix and flags blank-padded to 7 and 4 characters.
  void line(int i, const std::string& prefix, const std::string& flags, std::int64_t pid = 0,
            std::int64_t tid = 0) {
    byte_t* l = line_at(i);
    std::memset(l, 0, crit::kSize);
    crit::Pid::set(l, pid);
    crit::Tid::set(l, tid);
    std::string p = (prefix + "       ").substr(0, 7);
    std::string f = (flags + "    ").substr(0, 4);
    std::memcpy(l + crit::kPrefix, p.data(), 7);
    std::memcpy(l + crit::kClassFlag, f.data(), 4);
  }

  std::string prefix(int i) {
    return std::string(reinterpret_cast<char*>(line_at(i) + crit::kPrefix), 7);
  }
  std::string flags(int i) {
    return std::string(reinterpret_cast<char*>(line_at(i) + crit::kClassFlag), 4);
  }
  int prefix_len(int i) { return base()[hdr::kPrefixLen + static_cast<std::size_t>(i)]; }
  int trace_all(int c) { return base()[hdr::kTraceAll + static_cast<std::size_t>(c)]; }
  int no_criteria(int c) { return base()[hdr::kNoCriteria + static_cast<std::size_t>(c)]; }
  int present() { return hdr::CriteriaPresent::get(base()); }
  std::vector<int> class_list(int c) {
    const byte_t* list =
        base() + hdr::kClassList + static_cast<std::size_t>(c) * sizeof(xtr_class_list);
    return std::vector<int>(list + 1, list + 1 + list[0]);
  }
  std::vector<int> trace_all_table() {
    return {trace_all(T), trace_all(F), trace_all(D), trace_all(L)};
  }
  std::vector<int> no_criteria_table() {
    return {no_criteria(T), no_criteria(F), no_criteria(D), no_criteria(L)};
  }
  static bool selected(const char* text) { return pre_screen(text) == 0; }

  std::unique_ptr<xtr_hdr> region_;
};

TEST_F(Criteria, DefaultLinesSelectClassesTAndFOnly) {
  line(0, "*", "++");
  // Stale tables from an earlier build must not survive a rebuild.
  std::memset(base() + hdr::kClassList, 0x7F, 44);
  std::memset(base() + hdr::kPrefixLen, 0x7F, 10);
  xtr_build_control_information();

  EXPECT_EQ(class_list(T), std::vector<int>{0});
  EXPECT_EQ(class_list(F), std::vector<int>{0});
  EXPECT_TRUE(class_list(D).empty());
  EXPECT_TRUE(class_list(L).empty());
  EXPECT_EQ(trace_all_table(), (std::vector<int>{1, 1, 0, 0}));
  EXPECT_EQ(no_criteria_table(), (std::vector<int>{0, 0, 1, 1}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(prefix_len(i), 0) << "line " << i;
  // Only the two counts are nonzero: every stale list byte was cleared.
  for (std::size_t i = 0; i < 44; ++i)
    EXPECT_EQ(base()[hdr::kClassList + i], (i == 0 || i == 11) ? 1 : 0) << "classList byte " << i;
  EXPECT_EQ(present(), 1);

  EXPECT_TRUE(selected("ABC    T: x"));
  EXPECT_TRUE(selected("XTR    F"));
  EXPECT_FALSE(selected("ABC    D: x"));
  EXPECT_FALSE(selected("ABC    L: x"));
  EXPECT_FALSE(selected("ABC    X: x"));
}

// The first matching line in ascending order decides alone.
TEST_F(Criteria, OrderOfLinesDecides) {
  struct Case {
    const char* first_prefix;
    const char* first_flags;
    const char* second_prefix;
    const char* second_flags;
    bool abc_selected;
    bool other_selected;
  };
  const Case cases[] = {
      {"*", "+", "ABC", "-", true, true},   // catch-all first hides the exclusion
      {"ABC", "-", "*", "+", false, true},  // the exclusion first wins for ABC
      {"ABC", "+", "*", "-", true, false},  // and the other way round
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_prefix) + c.first_flags + " then " + c.second_prefix +
                 c.second_flags);
    line(0, c.first_prefix, c.first_flags);
    line(1, c.second_prefix, c.second_flags);
    xtr_build_control_information();
    EXPECT_EQ(trace_all(T), 0);  // two lines name T
    EXPECT_EQ(no_criteria(T), 0);
    EXPECT_EQ(class_list(T), (std::vector<int>{0, 1}));
    EXPECT_EQ(selected("ABC    T: x"), c.abc_selected);
    EXPECT_EQ(selected("ABCDEF T: x"), c.abc_selected);
    EXPECT_EQ(selected("XYZ    T: x"), c.other_selected);
    EXPECT_FALSE(selected("ABC    F: x"));  // no line names F
  }
}

TEST_F(Criteria, ClassListsFollowLineOrderAcrossGaps) {
  line(2, "AAA", "+ -");
  line(5, "BBB", " +-");
  line(9, "CCC", "+  +");
  xtr_build_control_information();
  EXPECT_EQ(class_list(T), (std::vector<int>{2, 9}));
  EXPECT_EQ(class_list(F), (std::vector<int>{5}));
  EXPECT_EQ(class_list(D), (std::vector<int>{2, 5}));
  EXPECT_EQ(class_list(L), (std::vector<int>{9}));
  EXPECT_EQ(trace_all_table(), (std::vector<int>{0, 0, 0, 0}));  // every line has a prefix
  EXPECT_EQ(no_criteria_table(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_TRUE(selected("CCC    L: x"));
  EXPECT_FALSE(selected("BBB    D: x"));
  EXPECT_FALSE(selected("AAA    F: x"));  // line 2 says nothing about F
}

TEST_F(Criteria, PrefixIsNormalisedAndMatchedExactly) {
  struct Case {
    const char* stored;
    const char* stored_back;  // the 7 prefix bytes after the build
    int len;
    std::vector<const char*> match;
    std::vector<const char*> no_match;
  };
  const Case cases[] = {
      {"abc", "ABC    ", 3, {"ABC    T", "ABCDEF T:x"}, {"abc    T", "AB     T"}},
      {"HEAPI_", "HEAPI_ ", 5, {"HEAPI__T", "HEAPIX T"}, {"HEAP   T", "heapi__T"}},
      {"XTR", "XTR    ", 3, {"XTR    T", "XTRACE T"}, {"XT     T", "XYZ    T"}},
      {"a.bc", "A.bc   ", 1, {"A      T", "AXY    T"}, {"B      T"}},  // stop char and rest kept
      {"x@?=0Z9", "X@?=0Z9", 7, {"X@?=0Z9T"}, {"X@?=0Z8T"}},
      {"-abc", "-abc   ", 0, {"ANY    T", "abc    T"}, {}},  // ends at once: matches every tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    line(0, c.stored, "+");
    line(1, "*", "++++", 1);  // a second line naming T keeps traceAll[T] clear
    xtr_build_control_information();
    EXPECT_EQ(prefix(0), c.stored_back);
    EXPECT_EQ(prefix_len(0), c.len);
    EXPECT_EQ(trace_all(T), 0);
    for (const char* t : c.match) EXPECT_TRUE(selected(t)) << t;
    for (const char* t : c.no_match) EXPECT_FALSE(selected(t)) << t;
  }
}

TEST_F(Criteria, FlagsAreNormalised) {
  struct Case {
    char stored;
    char stored_back;
  };
  const Case cases[] = {{'+', '+'}, {'1', '+'}, {'y', '+'},  {'Y', '+'},   {'-', '-'},
                        {'!', '-'}, {'n', '-'}, {'N', '-'},  {'x', ' '},   {'0', ' '},
                        {'*', ' '}, {' ', ' '}, {'\0', ' '}, {'\xFF', ' '}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag 0x" << std::hex << (c.stored & 0xFF));
    line(0, "ABC", std::string(4, c.stored));
    xtr_build_control_information();
    EXPECT_EQ(flags(0), std::string(4, c.stored_back));
    const bool names = c.stored_back != ' ';
    for (int cls = T; cls <= L; ++cls) {
      EXPECT_EQ(no_criteria(cls), names ? 0 : 1);
      EXPECT_EQ(class_list(cls).size(), names ? 1U : 0U);
    }
    EXPECT_EQ(selected("ABC    D: x"), c.stored_back == '+');
    EXPECT_EQ(present(), 1);
  }
}

TEST_F(Criteria, AllBlankLinesSelectNothing) {
  // A blank first character: the line is skipped, its flags left untouched.
  line(4, " ABC", "yyyy");
  xtr_build_control_information();
  EXPECT_EQ(present(), 0);
  EXPECT_EQ(trace_all_table(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(no_criteria_table(), (std::vector<int>{1, 1, 1, 1}));
  for (int cls = T; cls <= L; ++cls) EXPECT_TRUE(class_list(cls).empty());
  EXPECT_EQ(flags(4), "yyyy");
  EXPECT_EQ(prefix(4), " ABC   ");
  for (const char* t : {"ABC    T", "ABC    F", "XTR    D", "XTR    L"})
    EXPECT_FALSE(selected(t)) << t;
}

TEST_F(Criteria, LineInUseWithBlankFlagsNamesNoClass) {
  line(0, "*", "");
  std::memset(line_at(7), 0, crit::kSize);  // all zero: in use, its first byte is not a blank
  xtr_build_control_information();
  EXPECT_EQ(present(), 1);
  EXPECT_EQ(prefix_len(7), 0);
  EXPECT_EQ(flags(7), "    ");
  EXPECT_EQ(trace_all_table(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(no_criteria_table(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_FALSE(selected("ABC    T"));
}

TEST_F(Criteria, PidAndTidRestrictTheLine) {
  const std::int64_t me = current_pid();
  struct Case {
    std::int64_t pid;
    std::int64_t tid;
    bool selected_here;
  };
  const Case cases[] = {
      {me, 0, true},
      {me + 1, 0, false},
      {(std::int64_t{1} << 32) | me, 0, true},  // only the low 32 bits are compared
      {0, current_tid(), true},
      {0, current_tid() + 1, false},
      {1234, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << c.pid << " tid " << c.tid);
    line(0, "*", "  +", c.pid, c.tid);
    xtr_build_control_information();
    EXPECT_EQ(trace_all(D), 0);  // a restricted line never selects the whole class
    EXPECT_EQ(class_list(D), std::vector<int>{0});
    EXPECT_EQ(selected("ABC    D: x"), c.selected_here);
  }

  // A line for this thread does not select the texts of another thread.
  line(0, "*", "  +", 0, current_tid());
  xtr_build_control_information();
  bool other_thread = true;
  std::thread([&] { other_thread = selected("ABC    D: x"); }).join();
  EXPECT_FALSE(other_thread);
  EXPECT_TRUE(selected("ABC    D: x"));
}

TEST_F(Criteria, InvalidClassAndShortTextAreNotSelected) {
  line(0, "*", "++++");
  xtr_build_control_information();
  ASSERT_EQ(trace_all_table(), (std::vector<int>{1, 1, 1, 1}));
  for (const char* t : {"ABC    X: x", "ABC    t: x", "ABC    :", "ABC    ", "", "A"})
    EXPECT_FALSE(selected(t)) << "[" << t << "]";
  EXPECT_FALSE(selected(nullptr));
  // A short text in an allocation of its own size: nothing past its NUL is read.
  auto tiny = std::make_unique<char[]>(4);
  std::memcpy(tiny.get(), "ABC", 4);
  EXPECT_FALSE(selected(tiny.get()));
}

TEST_F(Criteria, HostileTablesAreBounded) {
  line(0, "ABC", "+");
  xtr_build_control_information();
  byte_t* list = base() + hdr::kClassList;  // class T
  list[0] = 255;                            // count far past 10
  std::memset(list + 1, 0xEE, 10);          // indexes past the last line
  list[3] = 0;                              // one sound index among them
  base()[hdr::kPrefixLen + 0] = 200;        // longer than a prefix can be
  EXPECT_TRUE(selected("ABC    T: x"));     // line 0, compared over its 7 prefix bytes
  EXPECT_FALSE(selected("ABD    T: x"));
}

TEST(CriteriaUnattached, BuildWithoutRegionDoesNothing) {
  ASSERT_EQ(pxtr_hdr, nullptr);
  xtr_build_control_information();
  EXPECT_EQ(pxtr_hdr, nullptr);
  EXPECT_EQ(pre_screen("ABC    T: x"), 1);
}

}  // namespace
}  // namespace quavtrac
