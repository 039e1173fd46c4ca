// Steering the writers: the criteria lines, the heap-call switch and the
// writer throttle; and removing the segment with its semaphore sets.
//
// Every argument is checked before the segment is touched, so a bad command
// changes nothing.  After any change to the lines the selection tables are
// rebuilt with xtr_build_control_information, as the writers expect.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.hpp"
#include "event.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "segment.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;
namespace crit = quavtrac::crit;
using quavtrac::byte_t;

namespace {

// The commands here change the shared segment in place and then print what it holds. A criterion
// goes from parse_criterion, which only checks words, through run_criteria_set to write_line;
// every change to the lines ends in rebuild_and_show. The two switches share one pattern: an empty
// value only shows the setting, otherwise it is set and read back. run_remove does not open the
// segment as the others do but finds everything by key, so it can also clear up semaphore sets
// whose segment is gone.
constexpr int kLines = static_cast<int>(quavtrac::kCriteriaLines);
// The position of a letter is its class number, which is also its place among the four flags of a
// line.
constexpr const char* kClassLetters = "TFDL";

// Does no range check of its own: the callers keep `i` between 0 and kLines - 1.
byte_t* line_at(xtr_hdr* h, int i) {
  return quavtrac::criterion_line(reinterpret_cast<byte_t*>(h), static_cast<std::size_t>(i));
}

// Writes one whole line: the ids, the blank-padded prefix, the flags, and
// zeros in the reserved bytes.
void write_line(xtr_hdr* h, int i, const std::string& prefix, const char (&flags)[4],
                std::int64_t pid, std::int64_t tid) {
  byte_t* line = line_at(h, i);
  char padded[quavtrac::kTagChars];
  // The field has no terminator; blanks fill it up, so "ABC" is stored as ABC and four blanks. An
  // empty prefix leaves it all blank, which is what marks a line as free.
  std::memset(padded, ' ', sizeof padded);
  // The smaller size keeps a longer prefix from running past the field.
  std::memcpy(padded, prefix.data(), std::min(prefix.size(), sizeof padded));
  crit::Pid::set(line, pid);
  crit::Tid::set(line, tid);
  std::memcpy(line + crit::kPrefix, padded, sizeof padded);
  std::memcpy(line + crit::kClassFlag, flags, quavtrac::kClassCount);
  // Clears from the byte after the last flag to the end of the line, so nothing of the line's
  // former content remains.
  std::memset(line + crit::kClassFlag + quavtrac::kClassCount, 0,
              crit::kSize - crit::kClassFlag - quavtrac::kClassCount);
}

// Frees the line through its blank prefix. The selection tables still reflect the old line until
// the caller runs rebuild_and_show.
void clear_line(xtr_hdr* h, int i) {
  const char blank[4] = {' ', ' ', ' ', ' '};
  write_line(h, i, "", blank, 0, 0);
}

void print_lines(xtr_hdr* h) {
  std::printf("line prefix    T F D L  pid        tid\n");
  for (int i = 0; i < kLines; ++i) {
    const byte_t* line = line_at(h, i);
    if (line[crit::kPrefix] == ' ') {
      std::printf("%-4d (not in use)\n", i);
      continue;
    }
    std::string prefix;
    for (std::size_t k = 0; k < quavtrac::kTagChars; ++k) {
      // Bytes outside printable ASCII become '?', so that damaged content cannot send control
      // sequences to the terminal.
      const byte_t c = line[crit::kPrefix + k];
      prefix += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    std::string flags;
    for (std::size_t c = 0; c < quavtrac::kClassCount; ++c) {
      const byte_t f = line[crit::kClassFlag + c];
      // Anything but + or - shows as a dot, meaning that the line does not name the class: flags +
      // for T and - for L print as "+ . . -".
      flags += (f == '+' || f == '-') ? static_cast<char>(f) : '.';
      flags += ' ';
    }
    const std::int64_t pid = crit::Pid::get(line);
    const std::int64_t tid = crit::Tid::get(line);
    // Nine columns hold the seven characters of a prefix and its two quotes. An id of 0 places no
    // restriction and is shown as "any".
    std::printf("%-4d %-9s %s %-10s %s\n", i, ("\"" + prefix + "\"").c_str(), flags.c_str(),
                pid == 0 ? "any" : std::to_string(pid).c_str(),
                tid == 0 ? "any" : std::to_string(tid).c_str());
  }
}

// Has to follow every change to the lines, but once is enough after several, as in
// run_criteria_reset.
void rebuild_and_show(xtr_hdr* h) {
  xtr_build_control_information();
  print_lines(h);
}

// Accepts only these two lower-case words. An empty value is an error here, so callers that allow
// one test for it first.
int on_off(const std::string& value) {
  if (value == "on") return 1;
  if (value == "off") return 0;
  throw Error(kExitUsage, "expected on or off, not \"" + value + "\"");
}

}  // namespace

// Works on its arguments alone and throws at the first bad one, so a request that it returns has
// passed every check below.
CriterionRequest parse_criterion(const std::string& prefix,
                                 const std::vector<std::string>& flag_words, std::int64_t pid,
                                 std::int64_t tid) {
  CriterionRequest req;
  // An empty prefix would be stored as blanks and make the line look free.
  if (prefix.empty() || prefix.size() > quavtrac::kTagChars)
    throw Error(kExitUsage,
                "the prefix must have 1 to 7 characters, not " + std::to_string(prefix.size()));
  for (char ch : prefix) {
    const auto c = static_cast<unsigned char>(ch);
    // The blank is refused as well, because it pads the field and, in first place, marks a free
    // line. The unsigned value keeps bytes from 0x80 up from comparing as negative.
    if (c <= 0x20 || c >= 0x7F)
      throw Error(kExitUsage, "the prefix may hold only printable characters without blanks");
  }
  req.prefix = prefix;
  if (flag_words.empty()) throw Error(kExitUsage, "give at least one class flag, such as +T or -F");
  // Remembers which classes were given, so that a repeat can be told from a contradiction: +T +T
  // is accepted, +TF -F is refused.
  bool named[4] = {false, false, false, false};
  for (const std::string& word : flag_words) {
    // The length test comes first: it rejects a lone sign and keeps an empty word from being
    // indexed.
    if (word.size() < 2 || (word[0] != '+' && word[0] != '-'))
      throw Error(kExitUsage,
                  "\"" + word + "\" is not a class flag (+ or - and letters T, F, D, L)");
    for (std::size_t k = 1; k < word.size(); ++k) {
      // Either case is accepted, so -fd sets F and D to '-'. The inner cast is needed because
      // toupper is undefined for negative values other than EOF.
      const int c = quavtrac::class_index(
          static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(word[k]))));
      if (c < 0)
        throw Error(kExitUsage, "\"" + word + "\": " + std::string(1, word[k]) +
                                    " is not a class letter (T, F, D or L)");
      if (named[c] && req.flags[c] != word[0])
        throw Error(kExitUsage, std::string("class ") + kClassLetters[c] + " is both + and -");
      named[c] = true;
      req.flags[c] = word[0];
    }
  }
  // Zero is allowed and means any process; the upper limit is the largest signed 32-bit number.
  if (pid < 0 || pid > 0x7FFFFFFF) throw Error(kExitUsage, "--pid must be a process id");
  if (tid < 0 || tid > 0x7FFFFFFF) throw Error(kExitUsage, "--tid must be a thread id");
  req.pid = pid;
  req.tid = tid;
  return req;
}

int run_criteria_show() {
  const Segment s = open_segment();
  print_lines(s.h);
  return kExitOk;
}

// A negative `line` asks for the first free one. A line given by number is overwritten whether or
// not it is in use.
int run_criteria_set(int line, const CriterionRequest& req) {
  if (line >= kLines) throw Error(kExitUsage, "the line must be 0 to 9");
  const Segment s = open_segment();
  if (line < 0) {
    // Setting `line` also ends the loop, so the lowest free line wins: with 0 and 1 in use it
    // picks 2. If it is still negative afterwards, no line was free.
    for (int i = 0; i < kLines && line < 0; ++i)
      if (line_at(s.h, i)[crit::kPrefix] == ' ') line = i;
    if (line < 0) throw Error(kExitFailure, "all ten criteria lines are in use");
  }
  // Tells how many leading characters count in matching. The result serves the notes alone: the
  // whole prefix is stored either way, and a prefix of just "*" gets no note.
  const std::size_t effective =
      quavtrac::effective_prefix_length(req.prefix.data(), req.prefix.size());
  if (req.prefix != "*" && effective == 0)
    std::fprintf(stderr, "quavtrac: note: prefix \"%s\" matches every component\n",
                 req.prefix.c_str());
  else if (effective < req.prefix.size() && req.prefix != "*")
    std::fprintf(stderr,
                 "quavtrac: note: only the first %zu characters of \"%s\" take part in "
                 "matching\n",
                 effective, req.prefix.c_str());
  write_line(s.h, line, req.prefix, req.flags, req.pid, req.tid);
  rebuild_and_show(s.h);
  return kExitOk;
}

int run_criteria_clear(int line) {
  // Unlike in run_criteria_set, a negative number is refused: there is no sensible line to choose
  // for clearing.
  if (line < 0 || line >= kLines) throw Error(kExitUsage, "the line must be 0 to 9");
  const Segment s = open_segment();
  clear_line(s.h, line);
  rebuild_and_show(s.h);
  return kExitOk;
}

int run_criteria_reset() {
  const Segment s = open_segment();
  // Every line is freed before the defaults are written, so no earlier criterion stays in a line
  // that they do not fill.
  for (int i = 0; i < kLines; ++i) clear_line(s.h, i);
  quavtrac::write_default_criteria(reinterpret_cast<byte_t*>(s.h));
  rebuild_and_show(s.h);
  return kExitOk;
}

int run_memcalls(const std::string& value) {
  // -1 means show only, since 0 already stands for off. on_off runs before the segment is opened,
  // so a wrong word stops the command first.
  const int v = value.empty() ? -1 : on_off(value);
  const Segment s = open_segment();
  if (v >= 0) hdr::TraceMemCalls::set(s.h, v);
  // Reads the field back, so the line printed is what the segment holds, whether or not it was
  // just set.
  std::printf("memcalls %s\n", hdr::TraceMemCalls::get(s.h) != 0 ? "on" : "off");
  return kExitOk;
}

int run_throttle(const std::string& value) {
  const int v = value.empty() ? -1 : on_off(value);
  const Segment s = open_segment();
  // `v` is 0 or 1 at this point, so the narrowing cast loses nothing.
  if (v >= 0) quavtrac::consumer_set_throttle(s.h, static_cast<std::uint8_t>(v));
  std::printf("throttle %s\n", quavtrac::consumer_throttle(s.h) != 0 ? "on" : "off");
  return kExitOk;
}

int run_remove(bool yes) {
  // These calls look up what exists and create nothing; a negative id means that there is nothing
  // here to remove under that key.
  const int shm = quavtrac::sys::shm_get(XTR_SHM_KEY, 0, 0);
  const int lock = quavtrac::sys::sem_get(XTR_SHM_KEY, 0, 0);
  const int event = quavtrac::sys::sem_get(XTR_EVENT_SEM_KEY, 0, 0);
  if (shm < 0 && lock < 0 && event < 0)
    throw Error(kExitNoSegment, "no trace segment and no trace semaphore set exist");

  // Every check that can refuse the command stands before the first removal, so a refusal leaves
  // the segment and the sets as they were.
  if (shm >= 0) {
    shmid_ds ds{};
    if (quavtrac::sys::shm_stat(shm, &ds) != 0)
      throw Error(kExitFailure, errno_text("cannot query the trace segment"));
    if (ds.shm_nattch > 0 && !yes)
      throw Error(kExitFailure, std::to_string(ds.shm_nattch) +
                                    " processes are still attached to the trace segment; their "
                                    "tracing stops when it is removed. Use --yes to remove it "
                                    "anyway");
    if (ds.shm_segsz >= 16 && !yes) {
      // Attached read-only, because the check needs just the first bytes. A failed attach is
      // reported as the address -1, not as null.
      void* addr = quavtrac::sys::shm_attach(shm, SHM_RDONLY);
      if (addr != reinterpret_cast<void*>(-1)) {
        const auto* eye = static_cast<const char*>(addr);
        // New shared memory is filled with zeros, so a first byte of 0 is taken as a segment not
        // yet set up, not as a foreign one. The result is worked out before the detach, after
        // which `eye` may not be read.
        const bool foreign = eye[0] != '\0' && std::memcmp(eye, quavtrac::kRegionEyecatcher,
                                                           quavtrac::kRegionEyecatcherChars) != 0;
        quavtrac::sys::shm_detach(addr);
        if (foreign)
          throw Error(kExitFailure,
                      "the segment with the trace key is not a trace segment; use --yes to "
                      "remove it anyway");
      }
    }
  }

  bool failed = false;
  // Notes a failure and returns, so the remaining objects are still tried; one failure is enough
  // to make the exit code kExitFailure.
  auto report = [&](bool ok, const char* what, int id) {
    if (ok) {
      std::printf("removed %s (id %d)\n", what, id);
    } else {
      std::fprintf(stderr, "quavtrac: %s\n",
                   errno_text(std::string("cannot remove ") + what).c_str());
      failed = true;
    }
  };
  // Removal frees the key at once, but processes still attached keep their mapping until they
  // detach. Removing a semaphore set, by contrast, wakes its waiters with an error.
  if (shm >= 0) report(quavtrac::sys::shm_remove(shm) == 0, "the trace segment", shm);
  if (lock >= 0) report(quavtrac::sys::sem_remove(lock) == 0, "the lock semaphore set", lock);
  if (event >= 0) report(quavtrac::sys::sem_remove(event) == 0, "the event semaphore set", event);
  if (const int lease = quavtrac::sys::sem_get(static_cast<std::uint32_t>(kDrainLeaseKey), 0, 0);
      lease >= 0) {
    // Leaving the lease to a running drain is not counted as a failure, so the command can still
    // return kExitOk. With --yes it is removed even then.
    if (lease_state().alive && !yes)
      std::fprintf(stderr, "quavtrac: the drain lease is left: a drain is running\n");
    else
      report(quavtrac::sys::sem_remove(lease) == 0, "the drain lease semaphore set", lease);
  }
  std::fflush(stdout);
  return failed ? kExitFailure : kExitOk;
}

}  // namespace qtool
