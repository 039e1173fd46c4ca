/*
 * Swaps descriptor 1 for an unlinked temporary file and later back to a saved duplicate, flushing
 * stdio at each switch and before each read so that buffered text lands on the right side.
 */
#include "capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace qtr_test {

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/qtr-out-XXXXXX";
  file_ = ::mkstemp(path);
  if (file_ < 0) std::abort();
  ::unlink(path);
  saved_ = ::dup(STDOUT_FILENO);
  ::dup2(file_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StdoutCapture::text() {
  std::fflush(stdout);
  std::string out;
  char chunk[4096];
  off_t off = 0;
  // pread leaves the file offset shared with standard output alone, so later writes still append.
  for (ssize_t n; (n = ::pread(file_, chunk, sizeof chunk, off)) > 0; off += n)
    out.append(chunk, static_cast<size_t>(n));
  return out;
}

}  // namespace qtr_test
