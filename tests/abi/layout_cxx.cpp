// The public headers as a C++ program sees them: the record offsets of the trace
// region, the exact C signatures of the exported functions (a change to any of
// them breaks programs built against an earlier header), and their noexcept.
// At run time: writes through the records at the region's unaligned offsets
// land on the bytes of the format.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "pelkmemdebug.h"
#include "quavtrac.h"

namespace {

static_assert(sizeof(xtr_hdr) == 0x250250);
static_assert(offsetof(xtr_hdr, buffer) == 0x206);
static_assert(offsetof(xtr_hdr, compOffset) == 0x10208);
static_assert(offsetof(xtr_hdr, compArea) == 0x10210);
static_assert(offsetof(xtr_hdr, newEntries) == 116);
static_assert(offsetof(xtr_hdr, readMark) == 128);
static_assert(offsetof(xtr_hdr, throttle) == 132);
static_assert(offsetof(xtr_hdr, criteria) + 32 * 9 + offsetof(xtr_criterion, classFlag) + 3 ==
              167 + 32 * 9 + 3);
static_assert(sizeof(xtr_entry) == 40 && sizeof(xtr_buf) == 28 && sizeof(xtr_criterion) == 32 &&
              sizeof(xtr_class_list) == 11);
static_assert(alignof(xtr_hdr) == 1 && alignof(xtr_buf) == 1 && alignof(xtr_entry) == 1 &&
              alignof(xtr_criterion) == 1);
static_assert(std::is_standard_layout_v<xtr_hdr> && std::is_trivially_copyable_v<xtr_hdr>);
static_assert(offsetof(xtr_buf, data) == 28 && offsetof(xtr_entry, text) == 40);

// The exported functions, with their C signatures and noexcept.
// The printf-like pair carries a format attribute in its type: bind it to a
// pointer instead, which accepts only the same parameters and noexcept.
[[maybe_unused]] constexpr void (*trace_fn)(const char*, ...) noexcept = &xtr_trace;
[[maybe_unused]] constexpr void (*trace_cb_fn)(int, const char*, ...) noexcept = &xtr_trace_cb;
static_assert(
    std::is_same_v<decltype(xtr_dump_bytes), void(const char*, const void*, int) noexcept>);
static_assert(
    std::is_same_v<decltype(xtr_dump_bytes_cb), void(int, const char*, const void*, int) noexcept>);
static_assert(std::is_same_v<decltype(xtr_build_control_information), void() noexcept>);
static_assert(std::is_same_v<decltype(xtr_fetch),
                             int(char*, uint32_t, uint32_t, uint32_t*, uint32_t*) noexcept>);
static_assert(std::is_same_v<decltype(xtr_fetch_pid), int(char*, uint32_t, uint32_t*) noexcept>);
static_assert(std::is_same_v<decltype(xtr_fetch_tid), int(char*, uint32_t, uint32_t*) noexcept>);
static_assert(std::is_same_v<decltype(xtr_fetch_pid_tid),
                             int(char*, uint32_t, int, int, int, uint32_t*) noexcept>);
static_assert(std::is_same_v<decltype(xtr_fetch_pid_tid_clr),
                             int(char*, uint32_t, int, int, int, uint32_t*) noexcept>);
static_assert(std::is_same_v<decltype(xtr_dump_component_buffer), int(int, int) noexcept>);
static_assert(std::is_same_v<decltype(xtr_get_hdr), xtr_hdr*() noexcept>);
static_assert(std::is_same_v<decltype(xtr_was_trace_running), int() noexcept>);
static_assert(std::is_same_v<decltype(xtr_lock_buf), int() noexcept>);
static_assert(std::is_same_v<decltype(xtr_unlock_buf), int() noexcept>);
static_assert(std::is_same_v<decltype(xtrPostEventSem), int() noexcept>);
static_assert(std::is_same_v<decltype(xtrResetEventSem), int() noexcept>);
static_assert(std::is_same_v<decltype(xtrWaitEventSem), int() noexcept>);
static_assert(std::is_same_v<decltype(xtr_getpid), int() noexcept>);
static_assert(std::is_same_v<decltype(xtr_gettid), int() noexcept>);
// The allocating wrappers carry malloc and alloc_size attributes, which a
// template argument drops; the types compared are the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
static_assert(
    std::is_same_v<decltype(pelkmemdebug_malloc), void*(size_t, const char*, int) noexcept>);
static_assert(std::is_same_v<decltype(pelkmemdebug_calloc),
                             void*(size_t, size_t, const char*, int) noexcept>);
static_assert(std::is_same_v<decltype(pelkmemdebug_realloc),
                             void*(void*, size_t, const char*, int) noexcept>);
static_assert(
    std::is_same_v<decltype(pelkmemdebug_strdup), char*(const char*, const char*, int) noexcept>);
#pragma GCC diagnostic pop
static_assert(std::is_same_v<decltype(pelkmemdebug_free), void(void*, const char*, int) noexcept>);
static_assert(std::is_same_v<decltype(pxtr_hdr), xtr_hdr*>);
static_assert(std::is_same_v<decltype(gl_arm_fail_seen), int>);
static_assert(std::is_same_v<decltype(xtr_mutex_sem), pthread_mutex_t>);

template <typename T>
T bytes_at(const unsigned char* region, std::size_t offset) {
  T value;
  std::memcpy(&value, region + offset, sizeof value);
  return value;
}

// Built with the undefined-behaviour sanitizer, a misaligned access through a
// record would also stop the test here.
TEST(Layout, RecordsWriteTheRegionBytesAtUnalignedOffsets) {
  static unsigned char region[XTR_SHM_SIZE];
  std::memset(region, 0, sizeof region);
  auto* hdr = reinterpret_cast<xtr_hdr*>(region);

  hdr->newEntries = 101;
  hdr->criteria[9].classFlag[3] = '+';
  hdr->criteria[3].pid = -2;
  hdr->compOffset[1] = 262174;
  auto* cb99 = reinterpret_cast<xtr_buf*>(hdr->compArea + hdr->compOffset[1]);
  cb99->size = 0x200000;
  cb99->end = 0x1234567;
  // An entry at an odd offset of the main buffer.
  auto* entry = reinterpret_cast<xtr_entry*>(hdr->buffer + 3);
  entry->length = 53;
  entry->pid = -1;
  entry->usec = 999999;

  EXPECT_EQ(bytes_at<uint32_t>(region, 116), 101u);
  EXPECT_EQ(region[167 + 32 * 9 + 3], '+');
  EXPECT_EQ(bytes_at<int64_t>(region, 144 + 32 * 3), -2);
  EXPECT_EQ(bytes_at<uint32_t>(region, 66056 + 4), 262174u);
  EXPECT_EQ(bytes_at<uint32_t>(region, 328254), 0x200000u);
  EXPECT_EQ(bytes_at<uint32_t>(region, 328238 + 24), 0x1234567u);
  EXPECT_EQ(bytes_at<uint16_t>(region, 521), 53u);
  EXPECT_EQ(bytes_at<int64_t>(region, 521 + 8), -1);
  EXPECT_EQ(bytes_at<int64_t>(region, 521 + 32), 999999);
}

// The last fields: a ring's data area and an entry's text, reached as a
// consumer written against the records reaches them.
TEST(Layout, DataAndTextMembersReachTheRingAndTheEntryText) {
  static unsigned char region[XTR_SHM_SIZE];
  std::memset(region, 0, sizeof region);
  auto* hdr = reinterpret_cast<xtr_hdr*>(region);
  hdr->compOffset[1] = 262174;
  auto* cb99 = reinterpret_cast<xtr_buf*>(hdr->compArea + hdr->compOffset[1]);
  cb99->begin = 5;
  auto* entry = reinterpret_cast<xtr_entry*>(cb99->data + cb99->begin);
  entry->length = 48 + 3;
  std::memcpy(entry->text, "abc", 4);
  auto* main_entry = reinterpret_cast<xtr_entry*>(hdr->buffer + 7);
  main_entry->text[0] = 'Q';

  EXPECT_EQ(bytes_at<uint16_t>(region, 328238 + 28 + 5), 51u);
  EXPECT_EQ(std::memcmp(region + 328238 + 28 + 5 + 40, "abc", 4), 0);
  EXPECT_EQ(region[518 + 7 + 40], 'Q');
  EXPECT_EQ(reinterpret_cast<unsigned char*>(cb99->data) - region, 328238 + 28);
}

}  // namespace
