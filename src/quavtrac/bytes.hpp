// Unaligned-safe access to the bytes of the trace region and of the rings.
//
// Entries sit at arbitrary byte offsets and component buffer 99 begins at an
// odd address, so no field is ever reached through a typed reference: every
// read and write goes through load/store, which compile to one move on x86-64.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(QTR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quavtrac {

using byte_t = unsigned char;

template <class T>
  requires std::is_trivially_copyable_v<T>
[[nodiscard]] inline T load(const void* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
  requires std::is_trivially_copyable_v<T>
inline void store(void* p, T v) noexcept { std::memcpy(p, &v, sizeof v); }

// A store that publishes: every write made before it is visible to a reader
// whose load_acquire of the same place returns the value.  Where the place is
// naturally aligned this is an atomic release store; elsewhere (fields of
// component buffer 99) a release fence followed by the plain store, which
// orders the same on the hardware, though the store itself may be seen torn
// by a reader that does not hold the lock.
template <class T>
  requires std::is_trivially_copyable_v<T>
inline void store_release(void* p, T v) noexcept {
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) [[likely]] {
    std::atomic_ref<T>(*static_cast<T*>(p)).store(v, std::memory_order_release);
  } else {
#if defined(QTR_TSAN)
    __tsan_release(p);  // ThreadSanitizer knows no fences; this stands for the one below
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
    store<T>(p, v);
  }
}

// The load that pairs with store_release.
template <class T>
  requires std::is_trivially_copyable_v<T>
[[nodiscard]] inline T load_acquire(const void* p) noexcept {
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0) [[likely]]
    return std::atomic_ref<T>(*const_cast<T*>(static_cast<const T*>(p)))
        .load(std::memory_order_acquire);
  const T v = load<T>(p);
#if defined(QTR_TSAN)
  __tsan_acquire(const_cast<void*>(p));
#else
  std::atomic_thread_fence(std::memory_order_acquire);
#endif
  return v;
}

// A field of a fixed-layout record at byte offset Off, of type T.
template <class T, std::size_t Off>
struct Field {
  using type = T;
  static constexpr std::size_t offset = Off;
  [[nodiscard]] static T get(const void* base) noexcept {
    return load<T>(static_cast<const byte_t*>(base) + Off);
  }
  static void set(void* base, T v) noexcept { store<T>(static_cast<byte_t*>(base) + Off, v); }
  [[nodiscard]] static byte_t* at(void* base) noexcept { return static_cast<byte_t*>(base) + Off; }
};

// A naturally aligned field that other processes change while we read it
// without the lock (traceAll, throttle, notifyRequested, newEntries): read and
// written with relaxed atomic operations, so each read is one real load.
template <class T, std::size_t Off>
struct SharedField : Field<T, Off> {
  static_assert(Off % std::atomic_ref<T>::required_alignment == 0, "shared field must be aligned");
  [[nodiscard]] static T get(const void* base) noexcept {
    auto* p = const_cast<T*>(reinterpret_cast<const T*>(static_cast<const byte_t*>(base) + Off));
    return std::atomic_ref<T>(*p).load(std::memory_order_relaxed);
  }
  static void set(void* base, T v) noexcept {
    auto* p = reinterpret_cast<T*>(static_cast<byte_t*>(base) + Off);
    std::atomic_ref<T>(*p).store(v, std::memory_order_relaxed);
  }
};

}  // namespace quavtrac
