// xtr_dump_component_buffer: prints component buffer 98 or 99 on standard
// output, one line per entry, oldest first.
//
// The print neither arms nor takes the buffer lock: its caller holds the lock
// or knows that no writer is active, so that it may be called from a place
// that already holds the lock.  It repairs offsets and lengths that lie
// outside the ring, as every reader does, through the one walk of ring.hpp.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "arm.hpp"
#include "region.hpp"
#include "report.hpp"
#include "ring.hpp"
#include "segment.hpp"

namespace quavtrac {
namespace {

// A control byte that a terminal may act on: everything below 0x20 but TAB,
// LF and CR, and DEL.  Any local user can write a component buffer, so the
// text may carry escape sequences meant for the reader's terminal.
constexpr bool is_terminal_control(unsigned char c) noexcept {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
}

// Writes the n bytes of text; with `escape`, each terminal control byte as
// "\xHH" and every other byte unchanged.
void put_text(const char* text, std::size_t n, bool escape) noexcept {
  if (!escape) {
    std::fwrite(text, 1, n, stdout);
    return;
  }
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_terminal_control(c)) continue;
    std::fwrite(text + run, 1, i - run, stdout);
    static constexpr char kHex[] = "0123456789ABCDEF";
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
    std::fwrite(esc, 1, sizeof esc, stdout);
    run = i + 1;
  }
  std::fwrite(text + run, 1, n - run, stdout);
}

// The printed line of one entry.  `local` selects the local date and time in
// place of the raw seconds; `escape` writes the text's terminal control bytes
// as "\xHH".  The text is printed by its length and no further: another
// process may clear or set its NUL at any moment.
void print_entry(const EntryView& e, bool local, bool escape) noexcept {
  const auto sec = static_cast<unsigned long>(e.sec());
  const auto usec = static_cast<unsigned long>(e.usec());
  const auto pid = static_cast<unsigned long>(e.pid());
  const auto tid = static_cast<unsigned long>(e.tid());
  const char* text = e.text();
  const std::size_t n = e.text_length();

  if (!local) {
    std::fprintf(stdout, "%010lu.%06lu %08lX:%08lX ", sec, usec, pid, tid);
    put_text(text, n, escape);
    std::fputc('\n', stdout);
    return;
  }

  // The stamp is the local "%F@%T" of the seconds; a value that localtime
  // cannot convert, or a year too wide for the 19 places, shows the raw
  // seconds there instead.
  char stamp[kPrintedStampChars + 5] = {};
  printed_local_stamp(e.sec(), stamp);
  const char* shown = stamp;
  std::fprintf(stdout, "%19s.%06lu %08lX:%08lX ", shown, usec, pid, tid);
  put_text(text, n, escape);
  std::fputc('\n', stdout);
}

}  // namespace
}  // namespace quavtrac

using namespace quavtrac;

int xtr_dump_component_buffer(int id, int option) noexcept {
  char line[128];
  if (!is_component_id(id)) {
    const int n = std::snprintf(
        line, sizeof line,
        "Invalid component buffer ID=%d specified. Must be in range of %d <= x <= %d\n", id,
        XTR_COMPONENT_BUFFER_FIRST, XTR_COMPONENT_BUFFER_LAST);
    write_report_line(line, static_cast<std::size_t>(n));
    return 2;
  }
  xtr_hdr* const h = published_region();
  if (h == nullptr) [[unlikely]] {
    const int n = std::snprintf(
        line, sizeof line,
        "Trace: xtr_dump_component_buffer(%d) called before the trace region was attached\n", id);
    write_report_line(line, static_cast<std::size_t>(n));
    return 2;
  }

  const RingRef ring = component_ring(h, id);
  const bool local = option == 1;
  // A terminal gets the text's control bytes escaped; pipes and files get
  // the bytes as they are, so that scripts read the entries unchanged.
  // isatty sets ENOTTY for a pipe or a file; the caller's errno stays.
  const int saved_errno = errno;
  const bool escape = ::isatty(::fileno(stdout)) == 1;
  errno = saved_errno;
  // The zone TZ names now: localtime_r alone keeps the zone it first found.
  if (local) ::tzset();
  walk_ring(ring, Reader::Print,
            [local, escape](const EntryView& e) { print_entry(e, local, escape); });
  return 0;
}
