// The heap call wrappers: malloc, calloc, realloc, strdup and free, each
// traced as "HEAPI__F:" messages when the shared header asks for it.
//
// The switch is read afresh on every call and never arms the process: heap
// tracing is on while this process has attached the region (pxtr_hdr is set)
// and the region's traceMemCalls is nonzero.  Off, a wrapper is the bare C
// library call.  On, it traces what it is about to do, makes the same single
// C library call, and traces what it did; the exit messages say "successful"
// whatever the C library returned, because they record the call, not judge it.
//
// Every size is shown as the low 32 bits of the size_t read as a signed int,
// so 3,000,000,000 shows as -1294967296.  Each message helper below leaves
// errno as it found it, so the caller sees the errno of the C library call.

// The drop-in macros must never apply here: these calls are the real ones.
#undef PELKMEMDEBUG
#include "pelkmemdebug.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quavtrac.h"
#include "region.hpp"

// The untraced path of each wrapper ends in a jump to the C library call;
// reached through the global offset table directly instead of the procedure
// linkage table, it takes one jump instead of two.
// Compilers without the attribute (clang) keep the usual call.
#if defined(__has_attribute)
#if __has_attribute(noplt)
#define QTR_NOPLT __attribute__((noplt))
#endif
#endif
#if !defined(QTR_NOPLT)
#define QTR_NOPLT
#endif
extern "C" {
QTR_NOPLT void* malloc(std::size_t) noexcept;
QTR_NOPLT void* calloc(std::size_t, std::size_t) noexcept;
QTR_NOPLT void* realloc(void*, std::size_t) noexcept;
QTR_NOPLT char* strdup(const char*) noexcept;
QTR_NOPLT void free(void*) noexcept;
}

namespace quavtrac {
namespace {

// True when this call is traced.  pxtr_hdr is set once by arming, perhaps on
// another thread; traceMemCalls is changed by other processes at any time.
[[nodiscard]] bool heap_tracing_on() noexcept {
  const xtr_hdr* h = std::atomic_ref<xtr_hdr*>(pxtr_hdr).load(std::memory_order_acquire);
  return h != nullptr && hdr::TraceMemCalls::get(h) != 0;
}

// A size as the messages show it: the low 32 bits, read as a signed int.
[[nodiscard]] int shown_size(std::size_t size) noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(size));
}

// The address of a block the C library may already have released, kept as a
// number so that it is only ever printed, never used.

// ---- the ten messages, each written once -------------------------------------
// xtr_trace keeps errno itself; the helpers keep it as well, so that no path
// through a wrapper can lose the errno of its C library call.

void trace_malloc_in(int size, const char* file, int line) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: -> malloc(size:%d bytes, file: %s line number:%d)", size, file, line);
  errno = saved;
}

void trace_malloc_out(void* result, int size) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: <- malloc at %p successful for %d bytes", result, size);
  errno = saved;
}

void trace_calloc_in(int number, int size, const char* file, int line) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: -> calloc(number:%d bytes, size:%d bytes, file: %s line number:%d)", number,
            size, file, line);
  errno = saved;
}

void trace_calloc_out(void* result, int total) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: <- calloc at %p successful for %d bytes", result, total);
  errno = saved;
}

void trace_realloc_in(int size, const char* file, int line) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: -> realloc(size:%d bytes, file: %s line number:%d)", size, file, line);
  errno = saved;
}

void trace_realloc_out(void* result, int size) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: <- realloc at %p successful for %d bytes", result, size);
  errno = saved;
}

void trace_strdup_in(int size, const char* file, int line) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: -> strdup(size:%d bytes, file: %s line number:%d)", size, file, line);
  errno = saved;
}

void trace_strdup_out() noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: <- strdup");
  errno = saved;
}

void trace_free_in(void* ptr, const char* file, int line) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: -> free(ptr:%p, file: %s, line number:%d)", ptr, file, line);
  errno = saved;
}

// Takes the address, not the pointer: the block is gone by then and only its
// address is shown.
[[gnu::noinline]] void trace_free_out(std::uintptr_t address) noexcept {
  const int saved = errno;
  xtr_trace("HEAPI__F: <- free at %p successful", reinterpret_cast<void*>(address));
  errno = saved;
}

// ---- the traced paths ----------------------------------------------------------
// Out of line, so that the wrappers' untraced path stays a test and a jump to
// the C library: inlined, these bodies made every call save and restore six
// registers around the bare call.

[[gnu::noinline]] void* traced_malloc(std::size_t size, const char* file, int line) noexcept {
  const int shown = shown_size(size);
  trace_malloc_in(shown, file, line);
  void* result = std::malloc(size);
  trace_malloc_out(result, shown);
  return result;
}

[[gnu::noinline]] void* traced_calloc(std::size_t number, std::size_t size, const char* file,
                                      int line) noexcept {
  // The product of the low 32 bits, itself taken modulo 2^32.
  const std::uint32_t total = static_cast<std::uint32_t>(number) * static_cast<std::uint32_t>(size);
  trace_calloc_in(shown_size(number), shown_size(size), file, line);
  void* result = std::calloc(number, size);
  trace_calloc_out(result, static_cast<int>(total));
  return result;
}

// Traced as a free of the old block and a malloc of the new one, around the
// single realloc call.
[[gnu::noinline]] void* traced_realloc(void* ptr, std::size_t size, const char* file,
                                       int line) noexcept {
  const int shown = shown_size(size);
  const auto old_address = reinterpret_cast<std::uintptr_t>(ptr);
  trace_realloc_in(shown, file, line);
  trace_free_in(ptr, file, line);
  void* result = std::realloc(ptr, size);
  trace_free_out(old_address);
  trace_malloc_in(shown, file, line);
  trace_malloc_out(result, shown);
  trace_realloc_out(result, shown);
  return result;
}

// Traced as a malloc of the copy inside "-> strdup" and "<- strdup".
[[gnu::noinline]] char* traced_strdup(const char* str, const char* file, int line) noexcept {
  const int requested = shown_size(std::strlen(str) + 1);
  trace_strdup_in(requested, file, line);
  trace_malloc_in(requested, file, line);
  char* result = ::strdup(str);
  const int copied = result != nullptr ? shown_size(std::strlen(result) + 1) : requested;
  trace_malloc_out(result, copied);
  trace_strdup_out();
  return result;
}

// A null pointer is not traced; with tracing on it is not passed to free
// either, which would do nothing with it.
[[gnu::noinline]] void traced_free(void* ptr, const char* file, int line) noexcept {
  if (ptr == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  trace_free_in(ptr, file, line);
  std::free(ptr);
  trace_free_out(address);
}

}  // namespace
}  // namespace quavtrac

using namespace quavtrac;

extern "C" {

XTR_API void* pelkmemdebug_malloc(std::size_t size, const char* file, int line) noexcept {
  if (!heap_tracing_on()) return std::malloc(size);
  return traced_malloc(size, file, line);
}

XTR_API void* pelkmemdebug_calloc(std::size_t number, std::size_t size, const char* file,
                                  int line) noexcept {
  if (!heap_tracing_on()) return std::calloc(number, size);
  return traced_calloc(number, size, file, line);
}

XTR_API void* pelkmemdebug_realloc(void* ptr, std::size_t size, const char* file,
                                   int line) noexcept {
  if (!heap_tracing_on()) return std::realloc(ptr, size);
  return traced_realloc(ptr, size, file, line);
}

XTR_API char* pelkmemdebug_strdup(const char* str, const char* file, int line) noexcept {
  if (!heap_tracing_on()) return ::strdup(str);
  return traced_strdup(str, file, line);
}

XTR_API void pelkmemdebug_free(void* ptr, const char* file, int line) noexcept {
  if (!heap_tracing_on()) {
    std::free(ptr);
    return;
  }
  traced_free(ptr, file, line);
}

}  // extern "C"
