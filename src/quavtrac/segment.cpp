/*
 * Judges the state of an attached region, turns its bytes and times into printable text, and sets
 * up or empties parts of it. The functions keep no state of their own. The descriptor from
 * component_ring_at_layout is what clear_component_ring needs to empty a component buffer.
 */
#include "segment.hpp"

#include "ring.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace quavtrac {

RegionHealth region_health(const byte_t* region) noexcept {
  auto* b = const_cast<byte_t*>(region);
  // Tested before the eyecatcher, so that a region still being created counts as unfinished, not
  // foreign.
  const byte_t first = std::atomic_ref<byte_t>(b[0]).load(std::memory_order_acquire);
  if (first == 0) return RegionHealth::Unfinished;
  if (std::memcmp(region, kRegionEyecatcher, kRegionEyecatcherChars) != 0)
    return RegionHealth::Foreign;
  auto* init = reinterpret_cast<std::uint32_t*>(b + offsetof(xtr_hdr, initComplete));
  static_assert(offsetof(xtr_hdr, initComplete) % alignof(std::uint32_t) == 0);
  if (std::atomic_ref<std::uint32_t>(*init).load(std::memory_order_acquire) != 1)
    return RegionHealth::Unfinished;
  return RegionHealth::Sound;
}

std::size_t escape_bytes(const byte_t* p, std::size_t n, char* out, std::size_t cap) noexcept {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const byte_t c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      if (k + 1 >= cap) break;
      out[k++] = static_cast<char>(c);
    } else {
      // An escape goes in whole or not at all, with one byte kept for the NUL: cap 5 holds one
      // escape, cap 4 gives an empty string.
      if (k + 4 >= cap) break;
      out[k++] = '\\';
      out[k++] = 'x';
      out[k++] = kHex[c >> 4];
      out[k++] = kHex[c & 0x0F];
    }
  }
  out[k] = '\0';
  return k;
}

void write_default_criteria(byte_t* region) noexcept {
  for (std::size_t i = 0; i < kCriteriaLines; ++i) {
    byte_t* line = criterion_line(region, i);
    std::memset(line + crit::kPrefix, ' ', kTagChars);
    std::memset(line + crit::kClassFlag, ' ', kClassCount);
  }
  byte_t* line0 = criterion_line(region, 0);
  line0[crit::kPrefix] = '*';
  line0[crit::kClassFlag + 0] = '+';
  line0[crit::kClassFlag + 1] = '+';
}

void printed_local_stamp(std::int64_t sec, char (&out)[kPrintedStampChars + 5]) noexcept {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tmv{};
  // strftime returns 0 when the stamp exceeds 19 characters, as in the year 10000, and the raw
  // seconds are written instead.
  if (::localtime_r(&t, &tmv) != nullptr &&
      std::strftime(out, kPrintedStampChars + 1, "%F@%T", &tmv) != 0)
    return;
  std::snprintf(out, sizeof out, "%010lu", static_cast<unsigned long>(sec));
}

RingRef component_ring_at_layout(xtr_hdr* h, int id) noexcept {
  const auto index = static_cast<std::size_t>(id - XTR_COMPONENT_BUFFER_FIRST);
  byte_t* ring = reinterpret_cast<byte_t*>(h) + hdr::kCompArea + kComponentOffsets[index];
  return RingRef{ring + buf::kData,
                 componentBufferSizes[index],
                 buf::Begin::at(ring),
                 buf::End::at(ring),
                 nullptr,
                 id,
                 componentBufferSizes[index]};
}

void clear_component_ring(const RingRef& ring) noexcept {
  // With begin 300 and end 900, end first becomes 300. After the zeroing end becomes 0, and a walk
  // from 300 reads length 0, wraps to offset 0 and ends there.
  store<std::uint32_t>(ring.end, load<std::uint32_t>(ring.begin));
  std::memset(ring.data, 0, static_cast<std::size_t>(ring.cap) + 2u);
  store<std::uint32_t>(ring.end, 0);
  store<std::uint32_t>(ring.begin, 0);
}

}  // namespace quavtrac
