// libqtr-null-heap.so: a heap interposer that does nothing but pass each call
// on.  Its malloc and free are each a single jump to the C library's
// allocator, as the untraced path of libquavtrac-heap.so ends; the benchmark
// loads both and sets them side by side, so that what interposing alone costs
// and what the switch test of the real one adds can be read apart.
#include <cstddef>

#include "noplt.hpp"

extern "C" {
QTR_NOPLT void* __libc_malloc(std::size_t size) noexcept;
QTR_NOPLT void __libc_free(void* ptr) noexcept;

__attribute__((visibility("default"))) void* malloc(std::size_t size) noexcept {
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void free(void* ptr) noexcept { __libc_free(ptr); }
}
