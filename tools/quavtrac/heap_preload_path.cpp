// Where memcalls record finds the interposer it runs a program under.  The
// paths of the build and of the installation come in as definitions of this
// file alone, so that the tool's other sources compile alike in every build
// directory.
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "memcalls.hpp"
#include "tool.hpp"

namespace qtool {
namespace {

std::string self_dir() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  return s.substr(0, s.rfind('/'));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string heap_preload_path() {
  if (const char* p = std::getenv("QUAVTRAC_HEAP_PRELOAD"); p != nullptr && p[0] != '\0') {
    if (!exists(p)) throw Error(kExitFailure, std::string("QUAVTRAC_HEAP_PRELOAD: no file ") + p);
    return p;
  }
  const std::string dir = self_dir();
  const std::string installed = dir + "/../" QTR_INSTALL_LIBDIR "/libquavtrac-heap.so";
  if (exists(installed)) return installed;
  if (dir == QTR_TOOL_BUILD_DIR && exists(QTR_HEAP_PRELOAD_BUILT)) return QTR_HEAP_PRELOAD_BUILT;
  if (exists(QTR_HEAP_PRELOAD_INSTALLED)) return QTR_HEAP_PRELOAD_INSTALLED;
  throw Error(kExitFailure, "cannot find libquavtrac-heap.so (set QUAVTRAC_HEAP_PRELOAD)");
}

}  // namespace qtool
