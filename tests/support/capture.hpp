// Captures what the process writes on standard output (file descriptor 1)
// while an instance lives, for checking the library's diagnostics.
#pragma once

#include <string>

namespace qtr_test {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  // Everything written so far; capture goes on.
  std::string text();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace qtr_test
