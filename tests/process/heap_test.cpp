// The heap call wrappers seen from a program: what each one records in the
// caller's private buffer when heap tracing is on, that nothing is recorded
// while it is off, and that every wrapper hands back exactly what its C library
// call returned, errno included.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "fetched_lines.hpp"
#include "heap_messages.hpp"
#include "pelkmemdebug.h"
#include "quavtrac.h"

// Under AddressSanitizer and ThreadSanitizer an impossible request aborts by
// default; these tests need the C library's answer to it, a null pointer with
// ENOMEM.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Sizes that no allocator can satisfy, shown whole in the messages.
constexpr std::size_t kImpossible = (std::size_t{1} << 62) + 1000;
constexpr std::size_t kHugeCount = (std::size_t{1} << 32) + 65536;

using qtr_test::heap_messages;
using qtr_test::ptr_text;

void arm_now() {
  xtr_trace("HEAPTSTT: arming");
  ASSERT_NE(xtr_get_hdr(), nullptr);
}

void set_switch(int value) { xtr_get_hdr()->traceMemCalls = value; }

// Calls every wrapper once and checks that each did its C library's work.
void exercise_every_wrapper() {
  auto* block = static_cast<char*>(pelkmemdebug_malloc(32, "off.c", 1));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 11);
  block = static_cast<char*>(pelkmemdebug_realloc(block, 4096, "off.c", 2));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "0123456789");
  auto* zeros = static_cast<unsigned char*>(pelkmemdebug_calloc(7, 9, "off.c", 3));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(zeros[i], 0) << i;
  char* copy = pelkmemdebug_strdup("hello", "off.c", 4);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  errno = 0;
  EXPECT_EQ(pelkmemdebug_malloc(kImpossible, "off.c", 5), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  pelkmemdebug_free(copy, "off.c", 6);
  pelkmemdebug_free(zeros, "off.c", 7);
  pelkmemdebug_free(block, "off.c", 8);
  pelkmemdebug_free(nullptr, "off.c", 9);
}

// ---- heap tracing off -------------------------------------------------------

TEST(HeapTracingOff, SwitchAtZeroRecordsNothing) {
  unsetenv("QUILM_TRACE_MEMCALLS");
  arm_now();
  ASSERT_EQ(xtr_get_hdr()->traceMemCalls, 0);
  exercise_every_wrapper();
  EXPECT_TRUE(heap_messages().empty());
}

// The region already asks for heap tracing (another process armed with the
// variable set), but this process has not attached it: the wrappers neither
// trace nor arm, until some other call of the process arms it.
TEST(HeapTracingOff, UnattachedProcessNeitherTracesNorArms) {
  unsetenv("QUILM_TRACE_MEMCALLS");
  QTR_EXPECT_CHILD_OK([] {
    setenv("QUILM_TRACE_MEMCALLS", "", 1);
    arm_now();
    EXPECT_EQ(xtr_get_hdr()->traceMemCalls, 1);
  });
  exercise_every_wrapper();
  EXPECT_EQ(xtr_get_hdr(), nullptr) << "a wrapper armed the process";

  arm_now();
  EXPECT_TRUE(heap_messages().empty());
  void* p = pelkmemdebug_malloc(5, "late.c", 50);
  const std::vector<std::string> expected{
      "HEAPI__F: -> malloc(size:5 bytes, file: late.c line number:50)",
      "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 5 bytes"};
  EXPECT_EQ(heap_messages(), expected);
  std::free(p);
}

// Heap tracing asked for in the environment arms the process at its first heap
// call, before any trace call of its own.
TEST(HeapArming, VariableInTheEnvironmentArmsAtTheFirstHeapCall) {
  setenv("QUILM_TRACE_MEMCALLS", "", 1);
  ASSERT_EQ(xtr_get_hdr(), nullptr);
  void* p = pelkmemdebug_malloc(7, "first.c", 1);
  ASSERT_NE(xtr_get_hdr(), nullptr) << "the first heap call did not arm";
  EXPECT_EQ(xtr_get_hdr()->traceMemCalls, 1);
  const std::vector<std::string> expected{
      "HEAPI__F: -> malloc(size:7 bytes, file: first.c line number:1)",
      "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 7 bytes"};
  EXPECT_EQ(heap_messages(), expected);
  std::free(p);
  unsetenv("QUILM_TRACE_MEMCALLS");
}

// ---- heap tracing on --------------------------------------------------------

class HeapTracingOn : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUILM_TRACE_MEMCALLS");
    arm_now();
    set_switch(1);
  }
  // The heap messages recorded since the previous call.
  std::vector<std::string> new_messages() {
    std::vector<std::string> all = heap_messages();
    EXPECT_GE(all.size(), seen_);
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

 private:
  std::size_t seen_ = 0;
};

struct SequenceCase {
  const char* name;
  // Makes the call, checks its result and returns the messages it must leave.
  std::function<std::vector<std::string>()> run;
};

const SequenceCase kSequences[] = {
    {"malloc",
     [] {
       void* p = pelkmemdebug_malloc(24, "alpha.c", 11);
       EXPECT_NE(p, nullptr);
       std::vector<std::string> m{
           "HEAPI__F: -> malloc(size:24 bytes, file: alpha.c line number:11)",
           "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 24 bytes"};
       std::free(p);
       return m;
     }},
    {"malloc of 3,000,000,000 bytes shows the size whole",
     [] {
       void* p = pelkmemdebug_malloc(3000000000U, "big.c", 3);
       std::vector<std::string> m{
           "HEAPI__F: -> malloc(size:3000000000 bytes, file: big.c line number:3)",
           "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 3000000000 bytes"};
       std::free(p);
       return m;
     }},
    {"a 4 GiB block shows 4294967296 bytes, not 0",
     [] {
       void* p = pelkmemdebug_malloc(std::size_t{1} << 32, "big.c", 4);
       std::vector<std::string> m{
           "HEAPI__F: -> malloc(size:4294967296 bytes, file: big.c line number:4)",
           "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 4294967296 bytes"};
       std::free(p);
       return m;
     }},
    {"malloc that fails is still 'successful'",
     [] {
       EXPECT_EQ(pelkmemdebug_malloc(kImpossible, "fail.c", 4), nullptr);
       return std::vector<std::string>{
           "HEAPI__F: -> malloc(size:4611686018427388904 bytes, file: fail.c line number:4)",
           "HEAPI__F: <- malloc at 0x00000000 successful for 4611686018427388904 bytes"};
     }},
    {"malloc with a null file name",
     [] {
       void* p = pelkmemdebug_malloc(1, nullptr, -5);
       std::vector<std::string> m{
           "HEAPI__F: -> malloc(size:1 bytes, file: [NULL] line number:-5)",
           "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 1 bytes"};
       std::free(p);
       return m;
     }},
    {"calloc 3 x 5",
     [] {
       auto* p = static_cast<unsigned char*>(pelkmemdebug_calloc(3, 5, "gamma.c", 33));
       EXPECT_NE(p, nullptr);
       for (int i = 0; p != nullptr && i < 15; ++i) EXPECT_EQ(p[i], 0);
       std::vector<std::string> m{
           "HEAPI__F: -> calloc(number:3 bytes, size:5 bytes, file: gamma.c line number:33)",
           "HEAPI__F: <- calloc at " + ptr_text(p) + " successful for 15 bytes"};
       std::free(p);
       return m;
     }},
    {"calloc shows number and size whole, and their product as size_t makes it",
     [] {
       void* p = pelkmemdebug_calloc(kHugeCount, 65537, "gamma.c", 34);
       EXPECT_EQ(p, nullptr);
       std::vector<std::string> m{
           "HEAPI__F: -> calloc(number:4295032832 bytes, size:65537 bytes, file: gamma.c line "
           "number:34)",
           "HEAPI__F: <- calloc at " + ptr_text(p) + " successful for 281483566710784 bytes"};
       std::free(p);
       return m;
     }},
    {"calloc whose product passes 2^64 shows it modulo 2^64",
     [] {
       // Through a volatile: the compiler refuses a constant product past SIZE_MAX.
       volatile std::size_t number = std::size_t{1} << 33;
       void* p = pelkmemdebug_calloc(number, (std::size_t{1} << 31) + 3, "gamma.c", 35);
       EXPECT_EQ(p, nullptr);
       return std::vector<std::string>{
           "HEAPI__F: -> calloc(number:8589934592 bytes, size:2147483651 bytes, file: gamma.c line "
           "number:35)",
           "HEAPI__F: <- calloc at 0x00000000 successful for 25769803776 bytes"};
     }},
    {"realloc traces a free of the old block and a malloc of the new",
     [] {
       auto* old_block = static_cast<char*>(std::malloc(8));
       std::memcpy(old_block, "abcdefg", 8);
       const std::string old_text = ptr_text(old_block);
       auto* p = static_cast<char*>(pelkmemdebug_realloc(old_block, 100000, "beta.c", 22));
       EXPECT_NE(p, nullptr);
       if (p != nullptr) {
         EXPECT_STREQ(p, "abcdefg");
       }
       const std::string new_text = ptr_text(p);
       std::free(p);
       return std::vector<std::string>{
           "HEAPI__F: -> realloc(size:100000 bytes, file: beta.c line number:22)",
           "HEAPI__F: -> free(ptr:" + old_text + ", file: beta.c, line number:22)",
           "HEAPI__F: <- free at " + old_text + " successful",
           "HEAPI__F: -> malloc(size:100000 bytes, file: beta.c line number:22)",
           "HEAPI__F: <- malloc at " + new_text + " successful for 100000 bytes",
           "HEAPI__F: <- realloc at " + new_text + " successful for 100000 bytes"};
     }},
    {"realloc that fails for 2^40 bytes shows the size, not the 0 of a release",
     [] {
       void* old_block = std::calloc(1, 8);  // zeroed: ptr_text takes a const void*
       const std::string old_text = ptr_text(old_block);
       EXPECT_EQ(pelkmemdebug_realloc(old_block, std::size_t{1} << 40, "beta.c", 24), nullptr);
       std::free(old_block);
       return std::vector<std::string>{
           "HEAPI__F: -> realloc(size:1099511627776 bytes, file: beta.c line number:24)",
           "HEAPI__F: -> free(ptr:" + old_text + ", file: beta.c, line number:24)",
           "HEAPI__F: <- free at " + old_text + " successful",
           "HEAPI__F: -> malloc(size:1099511627776 bytes, file: beta.c line number:24)",
           "HEAPI__F: <- malloc at 0x00000000 successful for 1099511627776 bytes",
           "HEAPI__F: <- realloc at 0x00000000 successful for 1099511627776 bytes"};
     }},
    {"realloc of a null pointer",
     [] {
       void* p = pelkmemdebug_realloc(nullptr, 16, "beta.c", 23);
       EXPECT_NE(p, nullptr);
       const std::string new_text = ptr_text(p);
       std::free(p);
       return std::vector<std::string>{
           "HEAPI__F: -> realloc(size:16 bytes, file: beta.c line number:23)",
           "HEAPI__F: -> free(ptr:0x00000000, file: beta.c, line number:23)",
           "HEAPI__F: <- free at 0x00000000 successful",
           "HEAPI__F: -> malloc(size:16 bytes, file: beta.c line number:23)",
           "HEAPI__F: <- malloc at " + new_text + " successful for 16 bytes",
           "HEAPI__F: <- realloc at " + new_text + " successful for 16 bytes"};
     }},
    {"strdup of abc",
     [] {
       const char source[] = "abc";
       char* p = pelkmemdebug_strdup(source, "delta.c", 44);
       EXPECT_NE(p, nullptr);
       EXPECT_NE(p, source);
       if (p != nullptr) {
         EXPECT_STREQ(p, "abc");
       }
       std::vector<std::string> m{
           "HEAPI__F: -> strdup(size:4 bytes, file: delta.c line number:44)",
           "HEAPI__F: -> malloc(size:4 bytes, file: delta.c line number:44)",
           "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 4 bytes",
           "HEAPI__F: <- strdup"};
       std::free(p);
       return m;
     }},
    {"free",
     [] {
       void* p = std::calloc(1, 40);
       const std::string text = ptr_text(p);
       pelkmemdebug_free(p, "eps.c", 55);
       return std::vector<std::string>{
           "HEAPI__F: -> free(ptr:" + text + ", file: eps.c, line number:55)",
           "HEAPI__F: <- free at " + text + " successful"};
     }},
    {"free of a null pointer is silent",
     [] {
       pelkmemdebug_free(nullptr, "eps.c", 56);
       return std::vector<std::string>{};
     }},
};

TEST_F(HeapTracingOn, EachWrapperRecordsItsMessagesInOrder) {
  for (const SequenceCase& c : kSequences) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected = c.run();
    EXPECT_EQ(new_messages(), expected);
  }
}

// Class F is selected by the default criteria, so the messages reach the
// shared main buffer as well.
TEST_F(HeapTracingOn, MessagesReachTheMainBuffer) {
  void* p = pelkmemdebug_malloc(77, "main.c", 7);
  const std::string exit_text =
      "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 77 bytes";
  std::free(p);
  static char lines[XTR_BUFFER_SIZE];
  std::uint32_t count = 0, status = 7;
  ASSERT_EQ(xtr_fetch(lines, 1, sizeof lines, &count, &status), 0);
  const std::vector<std::string> texts = qtr_test::fetched_texts(lines, sizeof lines);
  ASSERT_EQ(texts.size(), count);
  ASSERT_GE(texts.size(), 2U);
  EXPECT_EQ(texts[texts.size() - 2],
            "HEAPI__F: -> malloc(size:77 bytes, file: main.c line number:7)");
  EXPECT_EQ(texts.back(), exit_text);
}

struct ErrnoCase {
  const char* name;
  bool fails;  // the C library call fails with ENOMEM
  // The call, made directly (false) or through its wrapper (true); the
  // returned block, if any, is released by the caller.
  std::function<void*(bool)> call;
};

void* kept_block = nullptr;  // survives the failed reallocation

const ErrnoCase kErrnoCases[] = {
    {"malloc fails", true,
     [](bool w) {
       return w ? pelkmemdebug_malloc(kImpossible, "e.c", 1) : std::malloc(kImpossible);
     }},
    {"calloc fails", true,
     [](bool w) {
       return w ? pelkmemdebug_calloc(kHugeCount, 65537, "e.c", 2) : std::calloc(kHugeCount, 65537);
     }},
    {"realloc fails", true,
     [](bool w) {
       return w ? pelkmemdebug_realloc(kept_block, kImpossible, "e.c", 3)
                : std::realloc(kept_block, kImpossible);
     }},
    {"malloc succeeds", false,
     [](bool w) { return w ? pelkmemdebug_malloc(64, "e.c", 4) : std::malloc(64); }},
    {"strdup succeeds", false,
     [](bool w) -> void* { return w ? pelkmemdebug_strdup("xyz", "e.c", 5) : strdup("xyz"); }},
    {"free", false,
     [](bool w) -> void* {
       void* p = std::malloc(8);
       if (w)
         pelkmemdebug_free(p, "e.c", 6);
       else
         std::free(p);
       return nullptr;
     }},
};

// The caller sees the errno its C library call left: the failure's ENOMEM,
// or on success the value it had before.
TEST_F(HeapTracingOn, ErrnoIsTheCLibrarys) {
  kept_block = std::malloc(16);
  for (const ErrnoCase& c : kErrnoCases) {
    SCOPED_TRACE(c.name);
    errno = EDOM;
    void* plain_result = c.call(false);
    const int plain_errno = errno;
    std::free(plain_result);
    new_messages();

    errno = EDOM;
    void* traced_result = c.call(true);
    const int traced_errno = errno;
    std::free(traced_result);
    EXPECT_FALSE(new_messages().empty()) << "the call was not traced";
    EXPECT_EQ(traced_errno, plain_errno);
    EXPECT_EQ(plain_result == nullptr, traced_result == nullptr);
    if (c.fails) {
      EXPECT_EQ(traced_result, nullptr);
      EXPECT_EQ(traced_errno, ENOMEM);
    }
  }
  std::free(kept_block);
}

// The messages a wrapper writes before its C library call are appended under
// one hold of the buffer lock, and those after it under another: another
// thread tracing all the while never falls between the messages of one side,
// and each side carries one stamp.
TEST(HeapBatches, EachSideOfTheCallIsAppendedAtOnce) {
  unsetenv("QUILM_TRACE_MEMCALLS");
  arm_now();
  set_switch(1);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; i < 1500 && !stop.load(); ++i) xtr_trace("OTHER  F: message %d", i);
  });
  void* p = std::malloc(16);
  for (int i = 0; i < 40; ++i)
    p = pelkmemdebug_realloc(p, 16 + 48 * static_cast<std::size_t>(i % 2), "side.c", i);
  stop = true;
  other.join();
  std::free(p);

  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  std::uint32_t status = 0;
  ASSERT_EQ(xtr_fetch_pid(lines, sizeof lines, &status), 0);
  std::vector<std::string> all;
  for (std::size_t at = 0; at < sizeof lines && lines[at] != '\0';) {
    const std::size_t len = strnlen(lines + at, sizeof lines - at);
    all.emplace_back(lines + at, len);
    at += len + 1;
  }
  // Each realloc: 2 messages before the call, 4 after, each side in a run
  // of one stamp (the first 17 characters of the line).
  int reallocs = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].find("HEAPI__F: -> realloc(") == std::string::npos) continue;
    ++reallocs;
    ASSERT_LT(i + 1, all.size());
    EXPECT_NE(all[i + 1].find("HEAPI__F: -> free(ptr:"), std::string::npos) << all[i + 1];
    EXPECT_EQ(all[i + 1].substr(0, 17), all[i].substr(0, 17));
    std::size_t j = i + 2;
    while (j < all.size() && all[j].find("HEAPI__F: <- free at") == std::string::npos) ++j;
    ASSERT_LE(j + 4, all.size());
    for (std::size_t k = 1; k < 4; ++k) {
      EXPECT_NE(all[j + k].find("HEAPI__F: "), std::string::npos) << all[j + k];
      EXPECT_EQ(all[j + k].substr(0, 17), all[j].substr(0, 17));
    }
  }
  EXPECT_EQ(reallocs, 40);
}

// ---- the switch ---------------------------------------------------------------

TEST(HeapSwitch, IsReadAfreshOnEveryCall) {
  unsetenv("QUILM_TRACE_MEMCALLS");
  arm_now();
  std::free(pelkmemdebug_malloc(1, "s.c", 1));
  EXPECT_TRUE(heap_messages().empty());

  set_switch(1);
  void* p = pelkmemdebug_malloc(2, "s.c", 2);
  const std::vector<std::string> traced{
      "HEAPI__F: -> malloc(size:2 bytes, file: s.c line number:2)",
      "HEAPI__F: <- malloc at " + ptr_text(p) + " successful for 2 bytes"};
  EXPECT_EQ(heap_messages(), traced);

  set_switch(0);
  pelkmemdebug_free(p, "s.c", 3);
  EXPECT_EQ(heap_messages(), traced);

  set_switch(-7);  // any nonzero value
  pelkmemdebug_free(nullptr, "s.c", 4);
  std::free(pelkmemdebug_malloc(3, "s.c", 5));
  EXPECT_EQ(heap_messages().size(), traced.size() + 2);
}

// The variable counts at the arming that finds it, and the switch it sets
// lives in the region: a process that arms later without it traces too.
TEST(HeapSwitch, VariableAtArmingTurnsTracingOnForEveryProcess) {
  unsetenv("QUILM_TRACE_MEMCALLS");
  QTR_EXPECT_CHILD_OK([] {
    setenv("QUILM_TRACE_MEMCALLS", "", 1);
    arm_now();
    char* copy = pelkmemdebug_strdup("q", "child.c", 9);
    EXPECT_EQ(heap_messages().size(), 4U);
    std::free(copy);
  });
  arm_now();
  EXPECT_NE(xtr_get_hdr()->traceMemCalls, 0);
  void* p = pelkmemdebug_malloc(6, "parent.c", 10);
  std::free(p);
  EXPECT_EQ(heap_messages().size(), 2U);
}

}  // namespace
