// The post-mortem commands: quavtrac core (the private buffer out of a core
// file) and quavtrac private (private buffers kept in files), and the output
// they share with show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output.hpp"
#include "snapshot.hpp"

namespace qtool {

// The filters and formats of show, for a private buffer read post mortem.
struct RingPrintOptions {
  Filter filter;
  std::size_t last = 0;         // only the newest `last` matching entries; 0: all
  std::string format = "text";  // chrome (a Trace Event file), or a format of show
  OutputOptions out;            // the format of show, and its flags
  int writer_pid = 0;           // the process that wrote the ring, when known ...
  std::string writer_name;      // ... and its name
};

// A private buffer's bytes (head and data area, kPrivateRingBytes) as a
// copy that the library's walk reads.
[[nodiscard]] RingCopy private_ring_copy(const quavtrac::byte_t* ring);

// Walks the copy and prints the entries that pass the filter.
int print_ring(RingCopy& copy, const RingPrintOptions& o);

struct CoreOptions {
  std::string file;
  std::string exe;                  // a program or shared object whose symbols place the buffer
  std::optional<std::uint64_t> at;  // the address of the buffer, among several
  RingPrintOptions out;
};
int run_core(const CoreOptions& o);

struct PrivateOptions {
  std::string dir;                            // empty: $QUILM_TRACE_PRIVATE_DIR, else /dev/shm
  std::string target;                         // show: a pid or a file
  bool json = false;                          // list: JSON Lines
  std::optional<std::uint64_t> older_than_s;  // clean: only files older than this
  RingPrintOptions out;
};
int run_private_list(const PrivateOptions& o);
int run_private_show(const PrivateOptions& o);
int run_private_clean(const PrivateOptions& o);

}  // namespace qtool
