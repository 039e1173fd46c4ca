// trace - libquavtrac from C++.
//
// Traces entry and exit of nested scopes with a small guard object, lets a
// worker thread trace too, dumps a structure, then reads the trace back
// through FetchedLines, which owns its buffer and hands out the lines as
// string views:
//   - the main buffer (xtr_fetch): the class-T and class-F messages of every
//     thread, the worker's included;
//   - this thread's share of the private buffer (xtr_fetch_tid): every class,
//     the class-D message included, the worker's messages left out.
//
// Run it in a private IPC namespace (unshare --ipc) unless you mean to write
// into the host's trace segment.
#include <quavtrac.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Traces "-> name" when constructed and "<- name" when its scope ends, by
// return or by exception.
class ScopeTrace {
 public:
  explicit ScopeTrace(const char* name) : name_(name) { xtr_trace("CXXDEMOF: -> %s", name_); }
  ~ScopeTrace() { xtr_trace("CXXDEMOF: <- %s", name_); }
  ScopeTrace(const ScopeTrace&) = delete;
  ScopeTrace& operator=(const ScopeTrace&) = delete;

 private:
  const char* name_;
};

// The lines of one fetch: the library writes NUL-terminated lines into a
// zeroed buffer of the given size; an empty line ends them.
class FetchedLines {
 public:
  explicit FetchedLines(std::uint32_t size) : data_(std::make_unique<char[]>(size)), size_(size) {}

  // The main buffer, up to this process's newest entry.
  bool fetch_main() {
    std::uint32_t count = 0, status = 0;
    return xtr_fetch(data_.get(), 1, size_, &count, &status) == 0;
  }
  // The calling thread's entries of the private buffer.
  bool fetch_thread() {
    std::uint32_t status = 0;
    return xtr_fetch_tid(data_.get(), size_, &status) == 0;
  }

  std::vector<std::string_view> lines() const {
    std::vector<std::string_view> out;
    const char* p = data_.get();
    const char* const end = p + size_;
    while (p < end && *p != '\0') {
      const auto* nul =
          static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
      if (nul == nullptr) break;  // an unterminated tail is no line
      out.emplace_back(p, static_cast<std::size_t>(nul - p));
      p = nul + 1;
    }
    return out;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::uint32_t size_;
};

void print(const char* title, const FetchedLines& fetched) {
  const auto lines = fetched.lines();
  std::printf("%s: %zu lines\n", title, lines.size());
  for (std::string_view line : lines) {
    std::printf("  %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

// 2 to the power `depth`, traced on the way down and up.
int power_of_two(int depth) {
  ScopeTrace scope(depth == 0 ? "power_of_two leaf" : "power_of_two");
  if (depth == 0) return 1;
  const int result = 2 * power_of_two(depth - 1);
  xtr_trace("CXXDEMOD: 2 to the power %d is %d", depth, result);
  return result;
}

struct Sample {
  std::uint32_t id;
  char name[12];
};

}  // namespace

int main() {
  {
    ScopeTrace scope("main");
    xtr_trace("CXXDEMOT: cxx demo %d starting", xtr_getpid());
    if (xtr_get_hdr() == nullptr) {
      std::fprintf(stderr, "trace: the trace region could not be attached\n");
      return 1;
    }
    std::printf("2 to the power 2 is %d\n", power_of_two(2));

    std::thread worker([] { xtr_trace("CXXDEMOT: worker thread %d was here", xtr_gettid()); });
    worker.join();

    const Sample sample{0x01020304, "sample"};
    xtr_dump_bytes("CXXDEMOT:", &sample, static_cast<int>(sizeof sample));
  }

  FetchedLines main_buffer(XTR_BUFFER_SIZE);
  FetchedLines own(XTR_PRIVATE_BUFFER_SIZE);
  if (!main_buffer.fetch_main() || !own.fetch_thread()) {
    std::fprintf(stderr, "trace: fetching the trace failed\n");
    return 1;
  }
  print("main buffer (classes T and F of every thread)", main_buffer);
  print("private buffer, this thread only (every class)", own);
  return 0;
}
