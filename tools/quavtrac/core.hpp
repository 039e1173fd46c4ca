// quavtrac core: the private buffer of a crashed process, out of its core
// file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ring_print.hpp"

namespace qtool {

struct CoreOptions {
  std::string file;
  std::string exe;                  // a program or shared object whose symbols place the buffer
  std::optional<std::uint64_t> at;  // the address of the buffer, among several
  RingPrintOptions out;
};
int run_core(const CoreOptions& o);

// The text of --at as an address (0x..., or decimal); throws Error(kExitUsage).
[[nodiscard]] std::uint64_t parse_address(const std::string& text);

}  // namespace qtool
