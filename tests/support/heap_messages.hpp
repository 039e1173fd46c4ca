// What the heap wrappers left in this process's private buffer, for the tests
// of the wrappers and of the drop-in header.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fetched_lines.hpp"
#include "quavtrac.h"

namespace qtr_test {

// "%p" as the library renders it: "0x" and the low 32 bits in 8 upper-case digits.
inline std::string ptr_text(const void* p) {
  char text[16];
  std::snprintf(
      text, sizeof text, "0x%08X",
      static_cast<unsigned>(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p))));
  return text;
}

// The texts of the "HEAPI__" messages in this process's private buffer, oldest first.
inline std::vector<std::string> heap_messages() {
  static char lines[XTR_PRIVATE_BUFFER_SIZE];
  std::uint32_t status = 7;
  EXPECT_EQ(xtr_fetch_pid(lines, sizeof lines, &status), 0);
  std::vector<std::string> texts;
  for (const std::string& line : fetched_lines(lines, sizeof lines))
    if (has_head(line) && fetched_text(line).starts_with("HEAPI__"))
      texts.emplace_back(fetched_text(line));
  return texts;
}

}  // namespace qtr_test
