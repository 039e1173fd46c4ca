// The heap call wrappers: malloc, calloc, realloc, strdup and free, each
// traced as "HEAPI__F:" messages when the shared header asks for it.
//
// The switch is read afresh on every call: heap tracing is on while this
// process has attached the region (pxtr_hdr is set) and the region's
// traceMemCalls is nonzero.  The wrappers arm the process only when heap
// tracing is asked for in its environment (QUILM_TRACE_MEMCALLS), once, at
// the first heap call made before the process has attached the region, while
// the other threads' calls wait for that arming (see arm_if_asked).  Off,
// a wrapper is the bare C library call.  On, it traces what it is about to do,
// makes the same single C library call, and traces what it did, under at
// most two holds of the buffer lock, never across the C library call (see
// Batch).  The exit messages say "successful" whatever the C library returned,
// because they record the call, not judge it.
//
// Every size is shown whole, as the unsigned 64-bit decimal of its size_t
// ("%lu"), so 3,000,000,000 shows as 3000000000 and a failed realloc of 2^40
// bytes is told from the C library's release of a block (size 0).  Each
// batch of messages leaves errno as it found it, so the caller sees the errno
// of the C library call.

// The drop-in macros must never apply here: these calls are the real ones.
#undef PELKMEMDEBUG
#include "pelkmemdebug.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arm.hpp"
#include "criteria.hpp"
#include "noplt.hpp"
#include "quavtrac.h"
#include "region.hpp"
#include "trace.hpp"

// The untraced path of each wrapper ends in a jump to the C library call.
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
  const xtr_hdr* h = published_region();
  return h != nullptr && hdr::TraceMemCalls::get(h) != 0;
}

// A size as the messages show it: whole, for "%lu".
static_assert(sizeof(unsigned long) == sizeof(std::size_t));
[[nodiscard]] unsigned long shown_size(std::size_t size) noexcept { return size; }

// ---- the messages ---------------------------------------------------------------
// Messages of one wrapper call, formatted unlocked as they come, with the
// stamp taken when the batch began, and appended in order under a single hold
// of the buffer lock when the batch ends.  Its end leaves errno as it found
// it, so a batch that ends after the C library call leaves the caller that
// call's errno.  Every format below is a valid "HEAPI__F:" format, so a batch
// needs no validation, and one selection serves all of its messages.
//
// The allocating wrappers (malloc, calloc, strdup) write all of their
// messages in one batch that ends after the C library call: one hold.  free
// and realloc end a batch before their call as well, so that "-> free" is in
// the rings when the C library stops the process on a double free or a
// corrupted heap: two holds.
class Batch {
 public:
  // Records only in an armed process, and never arms.  The region is
  // published before arming ends: a call that finds it so waits for the
  // arming in progress on another thread and records, while a heap call made
  // by the arming thread itself (the buffer of a diagnostic's printf,
  // reaching the preloaded interposer) records nothing and must not arm
  // again.
  Batch() noexcept : armed_(armed_after_wait()) {
    if (armed_) stamp_ = take_stamp();
  }
  ~Batch() {
    if (!armed_ || count_ == 0) return;
    const int saved_errno = errno;
    const bool selected = pre_screen(texts_[0].text) == 0;
    append_entries(texts_, count_, stamp_, selected);
    writer_throttle(selected);
    errno = saved_errno;
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  [[gnu::format(printf, 2, 3)]] void add(const char* fmt, ...) noexcept {
    if (!armed_ || count_ == kMaxMessages) return;
    const int saved_errno = errno;
    va_list args;
    va_start(args, fmt);
    texts_[count_].n = format_message(messages_[count_], fmt, args);
    va_end(args);
    texts_[count_].text = messages_[count_];
    ++count_;
    errno = saved_errno;
  }

 private:
  [[nodiscard]] static bool armed_after_wait() noexcept {
    if (armed.load(std::memory_order_acquire) != 0) [[likely]]
      return true;
    wait_for_arming();
    return armed.load(std::memory_order_acquire) != 0;
  }

  static constexpr int kMaxMessages = 4;  // strdup's four, or a realloc's after its call
  bool armed_;
  int count_ = 0;
  Stamp stamp_;
  Text texts_[kMaxMessages];
  char messages_[kMaxMessages][kMessageBytes];
};

void malloc_in(Batch& b, unsigned long size, const char* file, int line) noexcept {
  b.add("HEAPI__F: -> malloc(size:%lu bytes, file: %s line number:%d)", size, file, line);
}

void malloc_out(Batch& b, void* result, unsigned long size) noexcept {
  b.add("HEAPI__F: <- malloc at %p successful for %lu bytes", result, size);
}

void free_in(Batch& b, void* ptr, const char* file, int line) noexcept {
  b.add("HEAPI__F: -> free(ptr:%p, file: %s, line number:%d)", ptr, file, line);
}

// Takes the address, not the pointer: the block is gone by then and only its
// address is shown.
[[gnu::noinline]] void free_out(Batch& b, std::uintptr_t address) noexcept {
  b.add("HEAPI__F: <- free at %p successful", reinterpret_cast<void*>(address));
}

// ---- the traced paths ----------------------------------------------------------
// Out of line, so that the wrappers' untraced path stays a test and a jump to
// the C library: inlined, these bodies made every call save and restore six
// registers around the bare call.

[[gnu::noinline]] void* traced_malloc(std::size_t size, const char* file, int line) noexcept {
  const unsigned long shown = shown_size(size);
  Batch batch;
  malloc_in(batch, shown, file, line);
  void* result = std::malloc(size);
  malloc_out(batch, result, shown);
  return result;
}

[[gnu::noinline]] void* traced_calloc(std::size_t number, std::size_t size, const char* file,
                                      int line) noexcept {
  // The product as size_t arithmetic makes it: modulo 2^64 when it does not
  // fit, where calloc fails.
  const unsigned long total = shown_size(number * size);
  Batch batch;
  batch.add("HEAPI__F: -> calloc(number:%lu bytes, size:%lu bytes, file: %s line number:%d)",
            shown_size(number), shown_size(size), file, line);
  void* result = std::calloc(number, size);
  batch.add("HEAPI__F: <- calloc at %p successful for %lu bytes", result, total);
  return result;
}

// Traced as a free of the old block and a malloc of the new one, around the
// single realloc call.
[[gnu::noinline]] void* traced_realloc(void* ptr, std::size_t size, const char* file,
                                       int line) noexcept {
  const unsigned long shown = shown_size(size);
  const auto old_address = reinterpret_cast<std::uintptr_t>(ptr);
  {
    Batch before;
    before.add("HEAPI__F: -> realloc(size:%lu bytes, file: %s line number:%d)", shown, file, line);
    free_in(before, ptr, file, line);
  }
  void* result = std::realloc(ptr, size);
  Batch after;
  free_out(after, old_address);
  malloc_in(after, shown, file, line);
  malloc_out(after, result, shown);
  after.add("HEAPI__F: <- realloc at %p successful for %lu bytes", result, shown);
  return result;
}

// Traced as a malloc of the copy inside "-> strdup" and "<- strdup".
[[gnu::noinline]] char* traced_strdup(const char* str, const char* file, int line) noexcept {
  const unsigned long requested = shown_size(std::strlen(str) + 1);
  Batch batch;
  batch.add("HEAPI__F: -> strdup(size:%lu bytes, file: %s line number:%d)", requested, file, line);
  malloc_in(batch, requested, file, line);
  char* result = ::strdup(str);
  const unsigned long copied = result != nullptr ? shown_size(std::strlen(result) + 1) : requested;
  malloc_out(batch, result, copied);
  batch.add("HEAPI__F: <- strdup");
  return result;
}

// A null pointer is not traced; with tracing on it is not passed to free
// either, which would do nothing with it.
[[gnu::noinline]] void traced_free(void* ptr, const char* file, int line) noexcept {
  if (ptr == nullptr) return;
  const auto address = reinterpret_cast<std::uintptr_t>(ptr);
  {
    Batch before;
    free_in(before, ptr, file, line);
  }
  std::free(ptr);
  Batch after;
  free_out(after, address);
}

// Heap tracing asked for in the environment: a process whose heap calls come
// before any trace call of its own (a program built with the drop-in header
// that never traces, or the preloaded interposer at load) arms at its first
// heap call when QUILM_TRACE_MEMCALLS is present, as its first trace call
// would.  The environment is looked at once per process, by the first heap
// call that finds the region unattached; every other thread's call that
// comes while that look and its arming are in progress waits for them under
// environmentLock, and then traces or not as the switch says, so that no
// call is left out while the process arms.  The lock is recursive: a heap
// call that the arming thread makes itself (its stdio buffers, under the
// interposer) passes and is not traced.
enum Looked : int { kNotLooked, kLooking, kLooked };
std::atomic<int> environmentSeen{kNotLooked};
pthread_mutex_t environmentLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// True when heap tracing is on now.
[[gnu::cold, gnu::noinline]] bool arm_if_asked() noexcept {
  if (environmentSeen.load(std::memory_order_acquire) == kLooked) return false;
  if (::pthread_mutex_lock(&environmentLock) != 0) return false;
  if (environmentSeen.load(std::memory_order_relaxed) == kNotLooked) {
    environmentSeen.store(kLooking, std::memory_order_relaxed);
    const int saved = errno;
    if (std::getenv("QUILM_TRACE_MEMCALLS") != nullptr) (void)arm_trace();
    errno = saved;
    environmentSeen.store(kLooked, std::memory_order_release);
  }
  ::pthread_mutex_unlock(&environmentLock);
  return heap_tracing_on();
}

// A child made by fork has only the thread that forked: the look of another
// thread, caught in progress, is over for it, and its lock is free again.
// A child of a process that had not armed when it forked looks at the
// environment afresh, and arms at its own first heap call.
void environment_after_fork() noexcept {
  environmentLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  if (armed.load(std::memory_order_relaxed) == 0)
    environmentSeen.store(kNotLooked, std::memory_order_relaxed);
}

[[gnu::constructor]] void register_environment_fork_handler() noexcept {
  ::pthread_atfork(nullptr, nullptr, environment_after_fork);
}

// Off, and not to be switched on from the environment now.
// The region is read once: arming sets the switch from the environment
// before it publishes the region, so a region seen is one whose switch says.
[[gnu::always_inline]] inline bool untraced() noexcept {
  if (const xtr_hdr* h = published_region(); h != nullptr) [[likely]]
    return hdr::TraceMemCalls::get(h) == 0;
  return !arm_if_asked();
}

}  // namespace
}  // namespace quavtrac

using namespace quavtrac;

extern "C" {

XTR_API void* pelkmemdebug_malloc(std::size_t size, const char* file, int line) noexcept {
  if (untraced()) [[likely]]
    return std::malloc(size);
  return traced_malloc(size, file, line);
}

XTR_API void* pelkmemdebug_calloc(std::size_t number, std::size_t size, const char* file,
                                  int line) noexcept {
  if (untraced()) [[likely]]
    return std::calloc(number, size);
  return traced_calloc(number, size, file, line);
}

XTR_API void* pelkmemdebug_realloc(void* ptr, std::size_t size, const char* file,
                                   int line) noexcept {
  if (untraced()) [[likely]]
    return std::realloc(ptr, size);
  return traced_realloc(ptr, size, file, line);
}

XTR_API char* pelkmemdebug_strdup(const char* str, const char* file, int line) noexcept {
  if (untraced()) [[likely]]
    return ::strdup(str);
  return traced_strdup(str, file, line);
}

XTR_API void pelkmemdebug_free(void* ptr, const char* file, int line) noexcept {
  if (untraced()) [[likely]] {
    std::free(ptr);
    return;
  }
  traced_free(ptr, file, line);
}

}  // extern "C"
