// quavtrac core FILE: the private buffer of a crashed process, out of its
// core file, printed as show prints a ring.  Also the output and the option
// set that quavtrac core and quavtrac private share.
#include "core.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arm.hpp"
#include "commands.hpp"
#include "core_reader.hpp"
#include "private_file.hpp"
#include "region.hpp"
#include "tool.hpp"

namespace qtool {

using quavtrac::byte_t;
namespace buf = quavtrac::buf;

namespace {

// A whole file mapped read-only, for the readers of untrusted ELF files.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    // A path read from a core may name a device or a FIFO, whose open alone
    // has effects: the object is looked at through an O_PATH descriptor,
    // which opens nothing, and only a regular file is opened for reading,
    // through that descriptor so that the object checked is the one read.
    const int at = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0) throw Error(kExitFailure, errno_text("cannot open " + path));
    struct stat st {};
    if (::fstat(at, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(at);
      throw Error(kExitFailure, path + " is not a regular file");
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", at);
    const int fd = ::open(proc, O_RDONLY | O_CLOEXEC);
    ::close(at);
    if (fd < 0) throw Error(kExitFailure, errno_text("cannot open " + path));
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ != 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        throw Error(kExitFailure, errno_text("cannot map " + path));
      }
      data_ = static_cast<const byte_t*>(p);
    }
    ::close(fd);
  }
  // Standard input, read whole (a core piped from coredumpctl dump).
  struct StandardInput {};
  explicit MappedFile(StandardInput) {
    char chunk[1 << 16];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw Error(kExitFailure, errno_text("cannot read standard input"));
      if (n == 0) break;
      copy_.insert(copy_.end(), chunk, chunk + n);
    }
    data_ = copy_.data();
    size_ = copy_.size();
  }
  ~MappedFile() {
    if (data_ != nullptr && copy_.empty()) ::munmap(const_cast<byte_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  [[nodiscard]] std::span<const byte_t> bytes() const { return {data_, size_}; }

 private:
  const byte_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::vector<byte_t> copy_;  // standard input's bytes
};

std::string hex(std::uint64_t v) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%llx", static_cast<unsigned long long>(v));
  return s;
}

}  // namespace

namespace {

// The private buffer that the symbol table of `path` places in the core, if
// that object is mapped by the process and a sound ring lies there.
const CoreRing* ring_by_symbol(const CoreImage& img, const std::string& path) {
  std::optional<std::uint64_t> at;
  try {
    const MappedFile object(path);
    at = private_buffer_address(img, object.bytes(), path);
  } catch (const Error&) {
    return nullptr;  // gone, not a regular file, or not an ELF object of this machine
  }
  if (!at) return nullptr;
  for (const CoreRing& r : img.rings)
    if (r.vaddr == *at) return &r;
  return nullptr;
}

// The buffer by the symbols of the objects the core maps (its file note):
// the library's shared object, or the program that has it linked in.
const CoreRing* ring_by_mapped_objects(const CoreImage& img, std::string* object) {
  // Each object once, at its first page; a core lists at most a few hundred.
  std::vector<std::string> seen;
  for (const CoreMapping& m : img.files) {
    if (m.offset != 0 || m.path.empty() || m.path[0] != '/' || seen.size() >= 1024) continue;
    if (std::find(seen.begin(), seen.end(), m.path) != seen.end()) continue;
    seen.push_back(m.path);
    if (const CoreRing* r = ring_by_symbol(img, m.path)) {
      if (object != nullptr) *object = m.path;
      return r;
    }
  }
  return nullptr;
}

}  // namespace

std::uint64_t parse_address(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose the base: "0x1000" and "4096" give the same address, while "010"
  // is octal and gives 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0)
    throw Error(kExitUsage, "--at: \"" + text + "\" is not an address");
  return v;
}

int run_core(const CoreOptions& o) {
  const MappedFile core =
      o.file == "-" ? MappedFile(MappedFile::StandardInput{}) : MappedFile(o.file);
  const CoreImage img = read_core(core.bytes());
  for (const std::string& n : img.notes)
    std::fprintf(stderr, "quavtrac: %s: %s\n", o.file.c_str(), n.c_str());

  const CoreRing* ring = nullptr;
  if (o.at) {
    for (const CoreRing& r : img.rings)
      if (r.vaddr == *o.at) ring = &r;
    if (ring == nullptr)
      throw Error(kExitFailure, "no sound private buffer at " + hex(*o.at) + " in " + o.file);
  }
  if (ring == nullptr && !o.exe.empty()) {
    char real[PATH_MAX];
    const std::string path = ::realpath(o.exe.c_str(), real) != nullptr ? real : o.exe;
    ring = ring_by_symbol(img, path);
    // The buffer lives in the library's object, which the program need not
    // link in: the objects the core maps are asked next.
    std::string object;
    if (ring == nullptr) ring = ring_by_mapped_objects(img, &object);
    if (ring != nullptr && !object.empty() && object != path)
      std::fprintf(stderr, "quavtrac: the private buffer's symbol is in %s, not in %s\n",
                   object.c_str(), o.exe.c_str());
  }
  if (ring == nullptr && img.rings.size() == 1) ring = &img.rings.front();
  if (ring == nullptr && img.rings.size() > 1) ring = ring_by_mapped_objects(img, nullptr);
  if (ring == nullptr && img.rings.empty()) {
    // A buffer kept in a file is a shared file mapping, which cores leave
    // out unless coredump_filter asks for them: the file note still names it.
    for (const CoreMapping& m : img.files) {
      const std::string_view base = std::string_view(m.path).substr(m.path.rfind('/') + 1);
      if (!base.starts_with(quavtrac::kPrivateFilePrefix) ||
          !base.ends_with(quavtrac::kPrivateFileSuffix))
        continue;
      struct stat st {};
      const bool there = ::stat(m.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      throw Error(kExitFailure,
                  "no private buffer in " + o.file + ": the process kept it in the file " + m.path +
                      ", which the core does not hold; " +
                      (there ? "read it with: quavtrac private show " + m.path
                             : std::string("that file is gone (removed by quavtrac private "
                                           "clean, or by a reboot of a /dev/shm)")));
    }
    throw Error(kExitFailure, "no private buffer in " + o.file +
                                  " (the process had not traced, or its memory was not dumped)");
  } else if (ring == nullptr) {
    for (const CoreRing& r : img.rings)
      std::fprintf(stderr, "quavtrac: candidate private buffer at %s (begin %u, end %u)\n",
                   hex(r.vaddr).c_str(), r.begin, r.end);
    throw Error(kExitFailure, std::to_string(img.rings.size()) + " private buffers in " + o.file +
                                  "; choose one with --at ADDRESS or --exe PATH");
  }

  std::string threads;
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
  // about the copy inside "," + std::string.
  for (int t : img.tids) {
    if (!threads.empty()) threads += ',';
    threads += std::to_string(t);
  }
  std::fprintf(stderr,
               "quavtrac: core of process %d (%s; threads %s, signal %d); private buffer at %s\n",
               img.pid, img.program.empty() ? "?" : img.program.c_str(),
               threads.empty() ? "unknown" : threads.c_str(), img.signal, hex(ring->vaddr).c_str());
  RingCopy copy = private_ring_copy(ring->bytes.data());
  RingPrintOptions out = o.out;
  out.writer_pid = img.pid;
  out.writer_name = img.program;
  return print_ring(copy, out);
}

}  // namespace qtool
