// quavtrac private list|show|clean: the private buffers that processes keep
// in files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ring_print.hpp"

namespace qtool {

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

// The text of --older-than ("30", "90s", "15m", "2h", "7d") in seconds;
// throws Error(kExitUsage).
[[nodiscard]] std::uint64_t parse_age(const std::string& text);

}  // namespace qtool
