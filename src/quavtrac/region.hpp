// The fields of the trace region, of a stand-alone ring and of an entry, named
// by their offsets in the public layout records.  The records in quavtrac.h are
// the single source of the offsets; this file only gives them typed accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.hpp"
#include "quavtrac.h"

namespace quavtrac {

// ---- the shared header ----------------------------------------------------
namespace hdr {
using InitComplete = Field<std::uint32_t, offsetof(xtr_hdr, initComplete)>;
using LockSemId = Field<std::int32_t, offsetof(xtr_hdr, lockSemId)>;
using TraceMemCalls = SharedField<std::int32_t, offsetof(xtr_hdr, traceMemCalls)>;
using PresetLimit1 = Field<std::uint64_t, offsetof(xtr_hdr, presetLimit1)>;
using PresetLimit2 = Field<std::uint64_t, offsetof(xtr_hdr, presetLimit2)>;
using EventWaiter = SharedField<std::int32_t, offsetof(xtr_hdr, eventWaiter)>;
using CriteriaPresent = Field<std::uint16_t, offsetof(xtr_hdr, criteriaPresent)>;
using NotifyRequested = SharedField<std::uint16_t, offsetof(xtr_hdr, notifyRequested)>;
using NotifyReserved = Field<std::uint16_t, offsetof(xtr_hdr, notifyReserved)>;
using EventSemId = Field<std::int32_t, offsetof(xtr_hdr, eventSemId)>;
using OverrunCount = Field<std::uint32_t, offsetof(xtr_hdr, overrunCount)>;
using NewEntries = SharedField<std::uint32_t, offsetof(xtr_hdr, newEntries)>;
using Begin = Field<std::uint32_t, offsetof(xtr_hdr, begin)>;
using End = Field<std::uint32_t, offsetof(xtr_hdr, end)>;
using ReadMark = Field<std::uint32_t, offsetof(xtr_hdr, readMark)>;
using Throttle = SharedField<std::uint8_t, offsetof(xtr_hdr, throttle)>;

inline constexpr std::size_t kTraceAll = offsetof(xtr_hdr, traceAll);
inline constexpr std::size_t kNoCriteria = offsetof(xtr_hdr, noCriteria);
inline constexpr std::size_t kCriteria = offsetof(xtr_hdr, criteria);
inline constexpr std::size_t kPrefixLen = offsetof(xtr_hdr, prefixLen);
inline constexpr std::size_t kClassList = offsetof(xtr_hdr, classList);
inline constexpr std::size_t kBuffer = offsetof(xtr_hdr, buffer);
inline constexpr std::size_t kCompOffset = offsetof(xtr_hdr, compOffset);
inline constexpr std::size_t kCompArea = offsetof(xtr_hdr, compArea);

// traceAll[c]: read on every trace call without the lock.
[[nodiscard]] inline std::uint8_t trace_all(const void* h, unsigned cls) noexcept {
  auto* p = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(h) + kTraceAll + cls);
  return std::atomic_ref<std::uint8_t>(*p).load(std::memory_order_relaxed);
}
}  // namespace hdr

// ---- one criterion line, relative to the line's start ----------------------
namespace crit {
inline constexpr std::size_t kSize = sizeof(xtr_criterion);
using Pid = Field<std::int64_t, offsetof(xtr_criterion, pid)>;
using Tid = Field<std::int64_t, offsetof(xtr_criterion, tid)>;
inline constexpr std::size_t kPrefix = offsetof(xtr_criterion, prefix);
inline constexpr std::size_t kClassFlag = offsetof(xtr_criterion, classFlag);
}  // namespace crit

// ---- a stand-alone ring (xtr_buf), relative to its start -------------------
namespace buf {
using Size = Field<std::uint32_t, offsetof(xtr_buf, size)>;
using Begin = Field<std::uint32_t, offsetof(xtr_buf, begin)>;
using End = Field<std::uint32_t, offsetof(xtr_buf, end)>;
inline constexpr std::size_t kData = XTR_BUF_DATA_OFFSET;
}  // namespace buf

// ---- an entry, relative to its start ---------------------------------------
namespace entry {
using Length = Field<std::uint16_t, offsetof(xtr_entry, length)>;
using Pid = Field<std::int64_t, offsetof(xtr_entry, pid)>;
using Tid = Field<std::int64_t, offsetof(xtr_entry, tid)>;
using Sec = Field<std::int64_t, offsetof(xtr_entry, sec)>;
using Usec = Field<std::int64_t, offsetof(xtr_entry, usec)>;
inline constexpr std::size_t kText = XTR_ENTRY_TEXT_OFFSET;
inline constexpr std::uint32_t kOverhead = XTR_ENTRY_OVERHEAD;
}  // namespace entry

inline constexpr std::uint16_t kWrapMarker = XTR_WRAP_MARKER;  // continue at offset 0

// Capacities of component buffers 98 and 99.  Every capacity of a component
// buffer comes from this table, never from the buffer's own size field.
inline constexpr std::uint32_t componentBufferSizes[XTR_NUM_COMPONENT_BUFFER_ENTRIES] = {0x40000,
                                                                                         0x200000};
static_assert(componentBufferSizes[0] + componentBufferSizes[1] == XTRCB_COMPONENT_BUFFERS_SIZE,
              "the component buffers fill the component area");
// Where the layout puts each component buffer inside compArea.
inline constexpr std::uint32_t kComponentOffsets[XTR_NUM_COMPONENT_BUFFER_ENTRIES] = {
    0, 0x40000 + XTR_BUF_DATA_OFFSET + 2};
static_assert(kComponentOffsets[1] == 262174);
static_assert(hdr::kCompArea + kComponentOffsets[1] == 328238);

[[nodiscard]] constexpr bool is_component_id(int id) noexcept {
  return id >= XTR_COMPONENT_BUFFER_FIRST && id <= XTR_COMPONENT_BUFFER_LAST;
}

// Class index of a class letter: T, F, D, L are 0..3; anything else is -1.
[[nodiscard]] constexpr int class_index(unsigned char c) noexcept {
  switch (c) {
    case 'T': return 0;
    case 'F': return 1;
    case 'D': return 2;
    case 'L': return 3;
    default: return -1;
  }
}

}  // namespace quavtrac
