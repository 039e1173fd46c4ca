// The output of a private buffer read post mortem (quavtrac core, quavtrac
// private show): the filters and formats of show, the copy the library's walk
// reads, and the printing.
#pragma once

#include <cstddef>
#include <string>

#include "filter_args.hpp"
#include "output.hpp"
#include "region.hpp"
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

// The filter and format options of show, for core and private show.
struct PrintArgs {
  FilterArgs filter;
  RingPrintOptions o;

  void add(CLI::App* c);  // command_line.cpp
  [[nodiscard]] RingPrintOptions options() const;
};

// A private buffer's bytes (head and data area, kPrivateRingBytes) as a
// copy that the library's walk reads.
[[nodiscard]] RingCopy private_ring_copy(const quavtrac::byte_t* ring);

// Walks the copy and prints the entries that pass the filter.
int print_ring(RingCopy& copy, const RingPrintOptions& o);

}  // namespace qtool
