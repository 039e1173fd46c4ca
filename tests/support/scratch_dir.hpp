// A directory of a test's own under /tmp, removed with everything in it when
// the test ends, and the whole of a file read back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qtr_test {

struct ScratchDir {
  // `tag` names the test in the directory's name, for whoever finds one left
  // behind by a test that was killed.
  explicit ScratchDir(const char* tag = "test") {
    std::string tmpl = std::string("/tmp/qtr-") + tag + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::filesystem::path path;
};

// The bytes of file `p`; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace qtr_test
