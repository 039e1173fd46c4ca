// The name of a process's private buffer file, as the library makes it: the
// prefix, the pid, the process's start time (clock ticks after boot, from
// /proc/PID/stat) and the suffix.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "private_file.hpp"

namespace tooltest {

inline std::uint64_t start_time_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::uint64_t ticks = 0;
  EXPECT_TRUE(quavtrac::parse_start_time(text.c_str(), ticks));
  return ticks;
}

inline std::string private_file_name(pid_t pid, std::uint64_t start) {
  return std::string(quavtrac::kPrivateFilePrefix) + std::to_string(pid) + "-" +
         std::to_string(start) + quavtrac::kPrivateFileSuffix;
}

}  // namespace tooltest
