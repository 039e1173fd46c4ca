// Arming: the process's one connection to the shared region, made once, and
// the private buffer that every valid message of the process goes to.
// Everything here has hidden visibility.
#pragma once

#include <atomic>
#include <cstddef>

#include "quavtrac.h"
#include "region.hpp"

namespace quavtrac {

// 1 after a successful arming; only ever goes from 0 to 1, stored with release
// order after pxtr_hdr and the private buffer's head are set.
extern std::atomic<int> armed;

// Arms the process (creates or attaches the region).  0 on success or when
// already armed, 8 after an earlier failure, else the failure's code.  Leaves
// errno as it was.
int arm_trace() noexcept;

// The permission bits (0666 unless set) that a segment arming creates gets,
// and with it the sets arming creates.  quavtrac init creates with 0600 so
// that nobody but its own account can attach before it sets the group and
// the final mode.
void set_creation_mode(unsigned mode) noexcept;

// Makes `h`, the segment `segId` attached by this process, the process's
// region: keeps `lockId` and `eventId` (the sets its keys name, checked; -1
// for one that is not usable) for every semaphore operation, repairs the
// header's identifier fields that disagree with them, and publishes `h` as
// pxtr_hdr.  Arming calls it, and so does a consumer (the tool) that
// attaches the segment without arming.
void publish_attached_region(xtr_hdr* h, int segId, int lockId, int eventId) noexcept;

// Returns once no other thread is arming: at once when none is, or when this
// thread is the one arming.
void wait_for_arming() noexcept;

// The fast path of every trace call and of the hex dump: true when armed,
// false at once after an earlier failure, otherwise arms.
[[nodiscard]] inline bool armed_for_trace() noexcept {
  if (armed.load(std::memory_order_acquire)) [[likely]]
    return true;
  if (std::atomic_ref<int>(gl_arm_fail_seen).load(std::memory_order_relaxed) != 0) return false;
  return arm_trace() == 0;
}

// The published region: pxtr_hdr as arming (or a consumer that attached the
// segment itself) stored it, with release order, perhaps on another thread;
// null before.  Every read of pxtr_hdr goes through here.
[[nodiscard, gnu::always_inline]] inline xtr_hdr* published_region() noexcept {
  return std::atomic_ref<xtr_hdr*>(pxtr_hdr).load(std::memory_order_acquire);
}

// The private buffer xtr_hdrP: an xtr_buf head and XTR_PRIVATE_BUFFER_SIZE + 2
// bytes of data, zero at load.  Its storage is page aligned and spans whole
// pages, so that a file can be mapped over it (private_file.hpp).
inline constexpr std::size_t kPrivateRingBytes = XTR_BUF_DATA_OFFSET + XTR_PRIVATE_BUFFER_SIZE + 2;
inline constexpr std::size_t kPrivateStorageBytes = 65 * 4096;
extern byte_t xtr_hdrP[kPrivateStorageBytes];

}  // namespace quavtrac
