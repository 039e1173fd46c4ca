// Self-validating trace records and a strict walker of the shared rings, for
// the stress, kill and corruption trials.
//
// A record is "STRESS T: p=<pid> t=<tid> s=<seq> n=<n> " followed by n copies
// of one fill character derived from the writer (pid and tid).  A hex dump
// record has the same words followed by "hex" as its prefix, and one line of
// n (1 to 32) fill bytes.  A checker parses every entry it meets, checks that
// the entry's head (pid, tid), its length and its fill agree with the words,
// and that each writer's sequence numbers strictly increase within one ring.
#pragma once

#include <sys/mman.h>
#include <sys/sem.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "fetched_lines.hpp"
#include "quavtrac.h"

namespace qtr_stress {

// A positive integer from the environment, or `fallback`.
inline long env_long(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (end != nullptr && *end == '\0' && v > 0) ? v : fallback;
}

// Prints a figure for scripts/stress.sh to collect: "STRESS-FIGURE name=value".
inline void figure(const char* name, unsigned long long value) {
  std::fprintf(stderr, "STRESS-FIGURE %s=%llu\n", name, value);
}

inline char fill_of(long pid, long tid) {
  return static_cast<char>('a' + static_cast<unsigned long>(pid * 7 + tid * 13) % 26);
}
inline unsigned fill_length(unsigned seq) { return (seq * 37u) % 211u; }
inline unsigned dump_bytes(unsigned seq) { return 1u + seq % 32u; }

// Traces record `seq` of the calling thread: class T (selected by the default
// criteria) or, with `head` "STRESS D:", class D (private buffer only).
inline void trace_record(int component, unsigned seq, const char* head = "STRESS T:") {
  char fill[256];
  const int pid = xtr_getpid();
  const int tid = xtr_gettid();
  const unsigned n = fill_length(seq);
  std::memset(fill, fill_of(pid, tid), n);
  fill[n] = '\0';
  char format[64];
  std::snprintf(format, sizeof format, "%s p=%%d t=%%d s=%%u n=%%u %%s", head);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  xtr_trace_cb(component, format, pid, tid, seq, n, fill);
#pragma GCC diagnostic pop
}

// Dumps record `seq` of the calling thread: one line of class T.
inline void dump_record(int component, unsigned seq, const char* head = "STRESS T:") {
  const int pid = xtr_getpid();
  const int tid = xtr_gettid();
  const unsigned n = dump_bytes(seq);
  char prefix[96];
  std::snprintf(prefix, sizeof prefix, "%s p=%d t=%d s=%u n=%u hex", head, pid, tid, seq, n);
  unsigned char data[32];
  std::memset(data, fill_of(pid, tid), n);
  xtr_dump_bytes_cb(component, prefix, data, static_cast<int>(n));
}

// The text of one dump line of n bytes `fill` after `prefix`: per byte a
// blank before every fourth, two hex digits; the ASCII column at 74 and the
// EBCDIC column at 108 after the prefix.  The EBCDIC column is only checked
// to hold one repeated character.
inline bool dump_line_agrees(const std::string& text, std::size_t p, unsigned n, char fill) {
  if (text.size() != p + 108 + n) return false;
  static const char hex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(fill);
  std::string expect(108, ' ');
  std::size_t at = 0;
  for (unsigned j = 0; j < n; ++j) {
    if (j % 4 == 0) ++at;
    expect[at++] = hex[byte >> 4];
    expect[at++] = hex[byte & 0x0F];
    expect[74 + j] = fill;  // a lower-case letter shows as itself
  }
  if (text.compare(p, 108, expect) != 0) return false;
  for (unsigned j = 1; j < n; ++j)
    if (text[p + 108 + j] != text[p + 108]) return false;
  return true;
}

// Checks the records of one ring in ring order.
class Checker {
 public:
  // `entry_pid` / `entry_tid`: the ids of the entry's head, or -1 when the
  // record was read without them.
  void record(const std::string& text, long entry_pid, long entry_tid) {
    ++records_;
    int p = 0, t = 0, used = 0;
    unsigned s = 0, n = 0;
    bool ok = std::sscanf(text.c_str(), "STRESS %*[TDL]: p=%d t=%d s=%u n=%u %n", &p, &t, &s, &n,
                          &used) == 4 &&
              used > 0 && (entry_pid < 0 || entry_pid == p) && (entry_tid < 0 || entry_tid == t);
    const auto rest = static_cast<std::size_t>(used);
    if (ok && text.compare(rest, 3, "hex") == 0) {
      ok = n == dump_bytes(s) && dump_line_agrees(text, rest + 3, n, fill_of(p, t));
    } else if (ok) {
      ok = n == fill_length(s) && text.size() == rest + n &&
           text.find_first_not_of(fill_of(p, t), rest) == std::string::npos;
    }
    if (!ok) {
      if (++malformed_ <= 5 && first_bad_.size() < 2000)
        first_bad_ += "[" + text + "] head " + std::to_string(entry_pid) + "/" +
                      std::to_string(entry_tid) + "\n";
      return;
    }
    auto [it, first] = last_.try_emplace({p, t}, s);
    if (!first) {
      if (s <= it->second && ++disorder_ <= 5)
        first_bad_ += "writer " + std::to_string(p) + "/" + std::to_string(t) +
                      ": s=" + std::to_string(s) + " after " + std::to_string(it->second) + "\n";
      it->second = s;
    }
  }

  [[nodiscard]] std::size_t records() const { return records_; }
  [[nodiscard]] std::size_t malformed() const { return malformed_; }
  [[nodiscard]] std::size_t disorder() const { return disorder_; }
  [[nodiscard]] std::size_t writers() const { return last_.size(); }
  [[nodiscard]] const std::string& problems() const { return first_bad_; }
  [[nodiscard]] bool clean() const { return malformed_ == 0 && disorder_ == 0; }
  // The last sequence number seen of writer (p, t), or -1.
  [[nodiscard]] long last_of(int p, int t) const {
    auto it = last_.find({p, t});
    return it == last_.end() ? -1 : static_cast<long>(it->second);
  }

 private:
  std::size_t records_ = 0;
  std::size_t malformed_ = 0;
  std::size_t disorder_ = 0;
  std::string first_bad_;
  std::map<std::pair<int, int>, unsigned> last_;
};

// ---- the rings of the segment, as the public layout gives them ---------------

template <class T>
T read_at(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct RingBytes {
  const unsigned char* data = nullptr;
  std::uint32_t cap = 0;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

inline RingBytes main_ring(const xtr_hdr* h) {
  const auto* base = reinterpret_cast<const unsigned char*>(h);
  return {base + offsetof(xtr_hdr, buffer), XTR_BUFFER_SIZE,
          read_at<std::uint32_t>(base + offsetof(xtr_hdr, begin)),
          read_at<std::uint32_t>(base + offsetof(xtr_hdr, end))};
}

// Component buffer 98 or 99 at the place the layout fixes for it.
inline unsigned char* component_head(xtr_hdr* h, int id) {
  auto* base = reinterpret_cast<unsigned char*>(h) + offsetof(xtr_hdr, compArea);
  return id == XTR_COMPONENT_BUFFER_FIRST ? base : base + 0x40000 + XTR_BUF_DATA_OFFSET + 2;
}

inline RingBytes component_ring(xtr_hdr* h, int id) {
  const unsigned char* buf = component_head(h, id);
  return {buf + XTR_BUF_DATA_OFFSET, id == XTR_COMPONENT_BUFFER_FIRST ? 0x40000u : 0x200000u,
          read_at<std::uint32_t>(buf + offsetof(xtr_buf, begin)),
          read_at<std::uint32_t>(buf + offsetof(xtr_buf, end))};
}

// Walks a ring from `begin` to `end` as an append leaves it: offsets inside
// the ring, at most one wrap, every entry of at least 48 bytes inside the
// first C bytes with its text NUL-terminated, and the chain landing exactly
// on `end`.  Each entry goes to the checker.  Returns "" or what was wrong.
// With `reader_rules`, a wrap marker at offset 0 ends the walk, as it ends
// the library's own walk (a state only outside damage leaves).
inline std::string walk(const RingBytes& ring, Checker& checker, bool reader_rules = false) {
  auto where = [](const char* what, std::uint32_t pos) {
    return std::string(what) + " at " + std::to_string(pos);
  };
  if (ring.begin > ring.cap || ring.end > ring.cap) return "offset past the ring";
  std::uint32_t pos = ring.begin;
  int wraps = 0;
  for (std::uint32_t steps = 0; pos != ring.end; ++steps) {
    if (steps > ring.cap / XTR_ENTRY_OVERHEAD + 2) return "the walk does not end";
    if (pos > ring.cap) return where("position past the ring", pos);
    const auto length = read_at<std::uint16_t>(ring.data + pos);
    if (length == XTR_WRAP_MARKER) {
      // A chain wraps once, and only when `end` lies before `begin`.
      if (pos == 0) return reader_rules ? "" : where("a wrap marker", pos);
      if (++wraps > 1 || ring.end >= ring.begin) return where("a wrap where none belongs", pos);
      pos = 0;
      continue;
    }
    if (length < XTR_ENTRY_OVERHEAD) return where("short entry", pos);
    if (pos + length > ring.cap) return where("entry leaves the ring", pos);
    if ((wraps == 1 || ring.end >= ring.begin) && pos + length > ring.end)
      return where("entry runs past end", pos);
    const unsigned char* e = ring.data + pos;
    const std::size_t n = length - XTR_ENTRY_OVERHEAD;
    const char* text = reinterpret_cast<const char*>(e + XTR_ENTRY_TEXT_OFFSET);
    // A reader prints an unterminated text by its length; an append always
    // terminates it.
    if (text[n] != '\0' && !reader_rules) return where("text not terminated", pos);
    checker.record(std::string(text, n), static_cast<long>(read_at<std::int64_t>(e + 8)),
                   static_cast<long>(read_at<std::int64_t>(e + 16)));
    pos += length;
  }
  return "";
}

// Feeds every line of a fetch result (NUL-terminated lines packed from the
// start, zeros after the last) to the checker, with the ids of the line head.
inline std::string check_fetched(const char* buf, std::size_t size, Checker& checker) {
  for (std::size_t pos = 0; pos < size && buf[pos] != '\0';) {
    const std::size_t len = ::strnlen(buf + pos, size - pos);
    if (len == size - pos) return "a line without its NUL";
    if (len < qtr_test::kFetchedHead) return "a line shorter than its head";
    unsigned long pid = 0, tid = 0;
    if (std::sscanf(buf + pos + qtr_test::kFetchedPidAt, "%8lX:%8lX", &pid, &tid) != 2)
      return "a bad line head";
    checker.record(std::string(buf + pos + qtr_test::kFetchedHead, len - qtr_test::kFetchedHead),
                   static_cast<long>(pid), static_cast<long>(tid));
    pos += len + 1;
  }
  return "";
}

// The value of the buffer lock (0 free, 1 held), or -1.
inline int lock_value(const xtr_hdr* h) { return ::semctl(h->lockSemId, 0, GETVAL); }

// An anonymous shared mapping that forked children and the parent share.
template <class T>
T* shared_block() {
  void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return new (p) T{};
}

}  // namespace qtr_stress
