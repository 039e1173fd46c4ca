// A C++ program built with the drop-in header: its own malloc, calloc,
// realloc, strdup and free calls, qualified with std:: or not, are the plain C
// library calls while heap tracing is off (or the region is not attached), and
// are traced with this file's name and the line of each call while it is on.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heap_messages.hpp"
#include "quavtrac.h"

// Last, as the header asks: every call below this line is redirected.
#define PELKMEMDEBUG 1
#include "pelkmemdebug.h"

// Under AddressSanitizer and ThreadSanitizer an impossible request aborts by
// default; the test needs the C library's answer to it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using qtr_test::heap_messages;
using qtr_test::ptr_text;

const std::string kFile = __FILE__;

void arm_with_switch(int value) {
  xtr_trace("DROPTSTF: arming");
  ASSERT_NE(xtr_get_hdr(), nullptr);
  xtr_get_hdr()->traceMemCalls = value;
}

// Every call once, each checked for the work of its C library call.
void exercise_every_call() {
  auto* block = static_cast<char*>(malloc(32));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 11);
  block = static_cast<char*>(std::realloc(block, 4096));
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block, "0123456789");
  auto* zeros = static_cast<unsigned char*>(std::calloc(7, 9));
  ASSERT_NE(zeros, nullptr);
  for (int i = 0; i < 63; ++i) EXPECT_EQ(zeros[i], 0) << i;
  char* copy = strdup("hello");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "hello");
  std::free(copy);
  free(zeros);
  free(block);
  free(nullptr);
}

TEST(DropIn, TracingOffMakesThePlainCallsAndRecordsNothing) {
  arm_with_switch(0);
  exercise_every_call();
  errno = 0;
  EXPECT_EQ(malloc((std::size_t{1} << 62) + 1000), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_TRUE(heap_messages().empty());
}

TEST(DropIn, UnattachedProcessMakesThePlainCallsAndDoesNotArm) {
  exercise_every_call();
  EXPECT_EQ(xtr_get_hdr(), nullptr) << "a drop-in call armed the process";
}

TEST(DropIn, TracingOnRecordsEachCallWithItsFileAndLine) {
  arm_with_switch(1);
  void* block = malloc(24);
  const int mallocLine = __LINE__ - 1;
  void* zeros = std::calloc(3, 5);
  const int callocLine = __LINE__ - 1;
  char* copy = strdup("abc");
  const int strdupLine = __LINE__ - 1;
  free(copy);
  const int freeLine = __LINE__ - 1;
  ASSERT_NE(block, nullptr);
  ASSERT_NE(zeros, nullptr);
  ASSERT_NE(copy, nullptr);
  const std::string at = "file: " + kFile;
  const std::vector<std::string> expected{
      "HEAPI__F: -> malloc(size:24 bytes, " + at + " line number:" + std::to_string(mallocLine) +
          ")",
      "HEAPI__F: <- malloc at " + ptr_text(block) + " successful for 24 bytes",
      "HEAPI__F: -> calloc(number:3 bytes, size:5 bytes, " + at +
          " line number:" + std::to_string(callocLine) + ")",
      "HEAPI__F: <- calloc at " + ptr_text(zeros) + " successful for 15 bytes",
      "HEAPI__F: -> strdup(size:4 bytes, " + at + " line number:" + std::to_string(strdupLine) +
          ")",
      "HEAPI__F: -> malloc(size:4 bytes, " + at + " line number:" + std::to_string(strdupLine) +
          ")",
      "HEAPI__F: <- malloc at " + ptr_text(copy) + " successful for 4 bytes",
      "HEAPI__F: <- strdup",
      "HEAPI__F: -> free(ptr:" + ptr_text(copy) + ", " + at +
          ", line number:" + std::to_string(freeLine) + ")",
      "HEAPI__F: <- free at " + ptr_text(copy) + " successful"};
  EXPECT_EQ(heap_messages(), expected);

  // Switched off again while the process runs: the next calls are plain.
  xtr_get_hdr()->traceMemCalls = 0;
  block = std::realloc(block, 100);
  free(block);
  free(zeros);
  EXPECT_EQ(heap_messages().size(), expected.size());
}

}  // namespace
