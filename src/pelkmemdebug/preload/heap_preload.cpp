// libquavtrac-heap.so: heap call tracing for unmodified programs.
//
//   LD_PRELOAD=/usr/lib/x86_64-linux-gnu/libquavtrac-heap.so QUILM_TRACE_MEMCALLS=1 ./prog
//
// Preloaded, this object's malloc, calloc, realloc, strdup and free stand in
// for the C library's in the whole process: every library, every function
// pointer.  While heap tracing is on, each call goes to the library's wrapper
// of the same name (pelkmemdebug_malloc, ...), which records the same
// "HEAPI__F:" messages as for a program built with the drop-in header; in
// place of the file and line, the messages name the calling object (its path,
// the program's own from /proc/self/exe) and the offset of the call in it,
// as `addr2line -e OBJECT 0xOFFSET` takes it.  The wrapper makes its C
// library call through this object again; that nested call, and every heap
// call the library makes while recording (stdio buffers of its messages,
// arming), finds this thread's re-entrancy mark set and goes straight to the
// C library's allocator.
//
// The C library's allocator is reached by its own entry points
// (__libc_malloc, ...), so resolving it allocates nothing and needs no
// bootstrap heap.  memalign, posix_memalign, aligned_alloc, valloc, pvalloc
// and malloc_usable_size are not defined here: the C library's own serve
// them, on the same heap, untraced, and their blocks may be freed here.
//
// The switch costs a load, a compare and a branch per call, before the jump
// to the C library: `switchAt` points at a nonzero word of its own until the
// process has attached the trace region, and at the region's traceMemCalls
// from then on; its load gives the word's address, the compare reads the word
// itself.  A word in a region that the kernel places at run time cannot be
// read with less.  The caller's object is found with _dl_find_object, which
// takes no lock and allocates nothing.
//
// At load, with QUILM_TRACE_MEMCALLS in the environment, the process arms (as
// its first trace call would) and heap tracing is on from the first call on.
//
// With QUILM_RECORD_MEMCALLS=PREFIX in the environment the interposer is in
// record mode instead (record.hpp): every call, of these functions and of
// the aligned allocators (memalign, posix_memalign, aligned_alloc, valloc,
// pvalloc), goes to the process's record file, and nothing to the rings.
// The switch then stays at its nonzero word of its own, so every call takes
// the traced path, where record mode is tested first.  _exit and _Exit are
// defined here too, so that a record says how its process ended.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../noplt.hpp"
#include "pelkmemdebug.h"
#include "quavtrac.h"
#include "record.hpp"

// The untraced call is then a test and one jump.
extern "C" {
QTR_NOPLT void* __libc_malloc(std::size_t size) noexcept;
QTR_NOPLT void* __libc_calloc(std::size_t number, std::size_t size) noexcept;
QTR_NOPLT void* __libc_realloc(void* ptr, std::size_t size) noexcept;
QTR_NOPLT void __libc_free(void* ptr) noexcept;
QTR_NOPLT void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;
QTR_NOPLT void* __libc_valloc(std::size_t size) noexcept;
QTR_NOPLT void* __libc_pvalloc(std::size_t size) noexcept;
}

#define QTR_PRELOAD_API extern "C" __attribute__((visibility("default")))

namespace {

namespace record = pelkmemdebug::record;

// Nonzero: the process has not attached the region yet; look again.
constinit std::int32_t notAttached = 1;
constinit std::atomic<const std::int32_t*> switchAt{&notAttached};

// Set while this thread is inside a traced heap call: its nested heap calls
// go to the C library.  Initial-exec: reached without a call, and without an
// allocation on first use.
[[gnu::tls_model("initial-exec")]] constinit thread_local int insideHeapCall = 0;

// The program's own path, for calls made from the executable, whose link map
// has no name.
char programPath[4096] = "(program)";

// One load of the word's address and one compare of the word itself with 0,
// which the branch after it fuses with: the whole untraced test.
[[gnu::always_inline]] inline bool switch_set() noexcept {
  const std::int32_t* word = switchAt.load(std::memory_order_relaxed);
#if defined(__x86_64__)
  bool set;
  __asm__("cmpl $0, %1" : "=@ccne"(set) : "m"(*word));
  return set;
#else
  return __atomic_load_n(word, __ATOMIC_RELAXED) != 0;
#endif
}

// The slow half of the test: not inside a traced call, region attached, its
// switch on.  Publishes the region's switch for the fast half.
bool tracing_on() noexcept {
  if (insideHeapCall != 0) return false;
  const xtr_hdr* h = __atomic_load_n(&pxtr_hdr, __ATOMIC_ACQUIRE);
  if (h == nullptr) return false;
  const auto* field = static_cast<const std::int32_t*>(static_cast<const void*>(
      reinterpret_cast<const char*>(h) + offsetof(xtr_hdr, traceMemCalls)));
  switchAt.store(field, std::memory_order_relaxed);
  return __atomic_load_n(field, __ATOMIC_RELAXED) != 0;
}

// Where a call came from: the object that holds the return address, and the
// offset in it of the call instruction's last byte.
struct CallSite {
  const char* object = "(unknown)";
  int offset = 0;

  explicit CallSite(const void* return_address) noexcept {
    const auto pc = reinterpret_cast<std::uintptr_t>(return_address) - 1;
    dl_find_object found{};
    if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 ||
        found.dlfo_link_map == nullptr) {
      offset = static_cast<int>(pc);
      return;
    }
    const link_map* map = found.dlfo_link_map;
    object = map->l_name != nullptr && map->l_name[0] != '\0' ? map->l_name : programPath;
    offset = static_cast<int>(pc - map->l_addr);
  }
};

class Inside {
 public:
  Inside() noexcept { insideHeapCall = 1; }
  ~Inside() { insideHeapCall = 0; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

char* copy_string(const char* str) noexcept {
  const std::size_t n = std::strlen(str) + 1;
  auto* copy = static_cast<char*>(__libc_malloc(n));
  if (copy != nullptr) std::memcpy(copy, str, n);
  return copy;
}

[[gnu::noinline]] void* traced_malloc(std::size_t size, const void* from) noexcept {
  if (record::active()) {
    void* result = __libc_malloc(size);
    record::note_alloc(record::Kind::Malloc, from, result, size, 0);
    return result;
  }
  if (!tracing_on()) return __libc_malloc(size);
  const CallSite site(from);
  const Inside inside;
  return pelkmemdebug_malloc(size, site.object, site.offset);
}

[[gnu::noinline]] void* traced_calloc(std::size_t number, std::size_t size,
                                      const void* from) noexcept {
  if (record::active()) {
    void* result = __libc_calloc(number, size);
    record::note_alloc(record::Kind::Calloc, from, result, number, size);
    return result;
  }
  if (!tracing_on()) return __libc_calloc(number, size);
  const CallSite site(from);
  const Inside inside;
  return pelkmemdebug_calloc(number, size, site.object, site.offset);
}

[[gnu::noinline]] void* traced_realloc(void* ptr, std::size_t size, const void* from) noexcept {
  if (record::active()) {
    void* result = __libc_realloc(ptr, size);
    record::note_realloc(from, ptr, result, size);
    return result;
  }
  if (!tracing_on()) return __libc_realloc(ptr, size);
  const CallSite site(from);
  const Inside inside;
  return pelkmemdebug_realloc(ptr, size, site.object, site.offset);
}

[[gnu::noinline]] char* traced_strdup(const char* str, const void* from) noexcept {
  if (record::active()) {
    const std::size_t n = std::strlen(str) + 1;
    auto* copy = static_cast<char*>(__libc_malloc(n));
    if (copy != nullptr) std::memcpy(copy, str, n);
    record::note_alloc(record::Kind::Strdup, from, copy, n, 0);
    return copy;
  }
  if (!tracing_on()) return copy_string(str);
  const CallSite site(from);
  const Inside inside;
  return pelkmemdebug_strdup(str, site.object, site.offset);
}

[[gnu::noinline]] void traced_free(void* ptr, const void* from) noexcept {
  if (record::active()) {
    if (ptr == nullptr) return;
    const std::uint64_t before = record::ticks();
    __libc_free(ptr);
    record::note_free(from, ptr, before);
    return;
  }
  if (!tracing_on()) {
    __libc_free(ptr);
    return;
  }
  const CallSite site(from);
  const Inside inside;
  pelkmemdebug_free(ptr, site.object, site.offset);
}

// The aligned allocators: recorded in record mode, the C library's own
// otherwise.
[[gnu::noinline]] void* aligned(void* result, std::size_t size, std::size_t alignment,
                                const void* from) noexcept {
  if (record::active()) record::note_alloc(record::Kind::Aligned, from, result, size, alignment);
  return result;
}

[[gnu::constructor]] void at_load() noexcept {
  const ssize_t n = ::readlink("/proc/self/exe", programPath, sizeof programPath - 1);
  if (n > 0) programPath[n] = '\0';
  if (std::getenv("QUILM_TRACE_MEMCALLS") != nullptr && !record::active()) {
    // A heap call of a process that has not attached the region arms it when
    // the environment asks for heap tracing; a free of null records nothing.
    const Inside inside;
    pelkmemdebug_free(nullptr, programPath, 0);
  }
}

}  // namespace

QTR_PRELOAD_API void* malloc(std::size_t size) noexcept {
  if (!switch_set()) [[likely]]
    return __libc_malloc(size);
  return traced_malloc(size, __builtin_return_address(0));
}

QTR_PRELOAD_API void* calloc(std::size_t number, std::size_t size) noexcept {
  if (!switch_set()) [[likely]]
    return __libc_calloc(number, size);
  return traced_calloc(number, size, __builtin_return_address(0));
}

QTR_PRELOAD_API void* realloc(void* ptr, std::size_t size) noexcept {
  if (!switch_set()) [[likely]]
    return __libc_realloc(ptr, size);
  return traced_realloc(ptr, size, __builtin_return_address(0));
}

QTR_PRELOAD_API char* strdup(const char* str) noexcept {
  if (!switch_set()) [[likely]]
    return copy_string(str);
  return traced_strdup(str, __builtin_return_address(0));
}

QTR_PRELOAD_API void free(void* ptr) noexcept {
  if (!switch_set()) [[likely]] {
    __libc_free(ptr);
    return;
  }
  traced_free(ptr, __builtin_return_address(0));
}

QTR_PRELOAD_API void* memalign(std::size_t alignment, std::size_t size) noexcept {
  return aligned(__libc_memalign(alignment, size), size, alignment, __builtin_return_address(0));
}

QTR_PRELOAD_API void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return aligned(__libc_memalign(alignment, size), size, alignment, __builtin_return_address(0));
}

QTR_PRELOAD_API void* valloc(std::size_t size) noexcept {
  return aligned(__libc_valloc(size), size, 0, __builtin_return_address(0));
}

QTR_PRELOAD_API void* pvalloc(std::size_t size) noexcept {
  return aligned(__libc_pvalloc(size), size, 0, __builtin_return_address(0));
}

// The C library's checks: a power of two, a multiple of the pointer size.
QTR_PRELOAD_API int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
    return EINVAL;
  const int saved = errno;
  void* result = __libc_memalign(alignment, size);
  errno = saved;
  aligned(result, size, alignment, __builtin_return_address(0));
  if (result == nullptr) return ENOMEM;
  *out = result;
  return 0;
}

// Without noexcept, as <unistd.h> declares it (clang holds the two to match).
QTR_PRELOAD_API void _exit(int status) { record::quick_exit_now(status); }

QTR_PRELOAD_API void _Exit(int status) noexcept { record::quick_exit_now(status); }
