// Traces into component buffer 98, dumps bytes and reads the buffer back
// through an installed libquavtrac; exits 0 only when both lines are there.
#include <quavtrac.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

// Sends one formatted message and one byte dump to the same component buffer, then fetches this
// process's texts from it and searches them for both. The region check comes before the fetch so
// that a missing region is reported as such.
int main() {
  xtr_trace_cb(98, "CONSCXXF: consumer in C++, value %d", 5678);
  const unsigned char bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  xtr_dump_bytes_cb(98, "CONSCXXF:", bytes, static_cast<int>(sizeof bytes));
  if (xtr_get_hdr() == nullptr) {
    std::fprintf(stderr, "consumer_cxx: the trace region was not attached\n");
    return 1;
  }

  // The vector starts zero-filled, so the walk below stops at the first empty text, or at the
  // buffer's end if it is full.
  std::vector<char> buf(1 << 16);
  uint32_t status = 0;
  if (xtr_fetch_pid_tid(buf.data(), static_cast<uint32_t>(buf.size()), xtr_getpid(), 0, 98,
                        &status) != 0) {
    std::fprintf(stderr, "consumer_cxx: xtr_fetch_pid_tid failed (status %u)\n", status);
    return 1;
  }
  bool saw_message = false, saw_dump = false;
  for (const char* p = buf.data(); p < buf.data() + buf.size() && *p != '\0';
       p += std::strlen(p) + 1) {
    std::string_view line(p);
    saw_message = saw_message || line.find("CONSCXXF: consumer in C++, value 5678") != line.npos;
    // The dump writes the four bytes as upper-case hex without a gap: DE AD BE EF becomes
    // DEADBEEF.
    saw_dump = saw_dump || line.find("CONSCXXF: DEADBEEF") != line.npos;
  }
  std::printf("consumer_cxx: message %s, dump %s\n", saw_message ? "found" : "MISSING",
              saw_dump ? "found" : "MISSING");
  return saw_message && saw_dump ? 0 : 1;
}
