// Reading the private buffer out of an ELF core file.
//
// A core file is untrusted input: every header, count, offset and size in it
// is checked against the file before it is used, and every walk over it is
// bounded.  The reader takes the program headers itself: the PT_LOAD
// segments give the process memory that was dumped, and the PT_NOTE
// segments the process id, the thread ids and the mapped files.  A private
// buffer is found by its head, wherever it lies: the eyecatcher
// "TRACE BUFFER_P", a size of XTR_PRIVATE_BUFFER_SIZE and a begin and end
// within it, with its whole data area present in the dump.  This works alike
// for cores written by the kernel and by debuggers or systemd-coredump, and
// for programs that carry the library in a shared object or linked in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ring.hpp"

namespace qtool {

// One private buffer found in the core.
struct CoreRing {
  std::uint64_t vaddr = 0;  // its address in the dumped process
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::vector<quavtrac::byte_t> bytes;  // head and data area, kPrivateRingBytes
};

// A file the process had mapped (NT_FILE): its address range and the file
// offset of that range.
struct CoreMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;  // in pages of the note's page size, times that size
  std::string path;
};

struct CoreImage {
  int pid = 0;                     // NT_PRPSINFO's pr_pid (else the first thread's), 0 if none
  std::vector<int> tids;           // every NT_PRSTATUS
  int signal = 0;                  // the signal that the first thread got
  std::string program;             // NT_PRPSINFO's program name, printable only
  std::vector<CoreMapping> files;  // NT_FILE
  std::vector<CoreRing> rings;     // every plausible private buffer, by address
  std::vector<std::string> notes;  // what the reader left out, and why
};

// Parses `core`; throws Error(kExitDamaged) when it is not an ELF core file
// of this machine's kind, and reports lesser damage (a truncated segment, a
// bad note) in `notes`.
[[nodiscard]] CoreImage read_core(std::span<const quavtrac::byte_t> core);

// The address of the private buffer in the process of `image`, from the
// symbol table of `object` (the program, or the shared object of the
// library, as the core names it among its mapped files); nullopt when the
// object has no such symbol or the core does not map it.
[[nodiscard]] std::optional<std::uint64_t> private_buffer_address(
    const CoreImage& image, std::span<const quavtrac::byte_t> object, const std::string& path);

}  // namespace qtool
