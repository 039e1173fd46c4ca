// Heap record files read back and replayed (see heap_record_reader.hpp).
//
// A file is mapped read-only.  Its chunks are decoded one by one into
// cursors, each chunk's records in stamp order; the calls of one image are
// replayed in stamp order across all of its chunks (a merge of the cursors),
// so a block freed by another thread than the one that allocated it is
// freed after its allocation: the writer stamps an allocation after the C
// library call and a free before it.  A realloc is replayed as the release of
// its old block at its first stamp and the allocation of the new one at its
// second.  Images are replayed in the order they started; a fork child
// starts with its parent's blocks live at the moment of the fork, marked
// inherited: it may free them, and those it leaves are its parent's, not its
// leaks.  The blocks, bad frees and sites are accounted as for a trace
// (HeapBlocks and HeapSiteTally of heap_events.hpp), each image's blocks by
// the calling address, turned into object and offset for the report.
#include "heap_record_reader.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <queue>
#include <utility>

#include "record_format.hpp"

namespace qtool {

namespace rec = pelkmemdebug::record;

namespace {

// A read-only mapping of one file.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      error_ = "not a regular file";
      ::close(fd);
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (m == MAP_FAILED)
        error_ = std::strerror(errno);
      else
        data_ = static_cast<const std::uint8_t*>(m);
    }
    ::close(fd);
  }
  ~Mapped() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  [[nodiscard]] const std::uint8_t* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return data_ != nullptr ? size_ : 0; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::string error_;
};

struct Module {
  std::uint64_t start = 0, end = 0, bias = 0;
  std::string path;
};

// One heap call, or one half of a realloc.
struct Event {
  enum class Op { Alloc, Free, ReallocRelease } op = Op::Alloc;
  rec::Kind kind = rec::Kind::Malloc;
  std::uint64_t stamp = 0;
  std::uint64_t pc = 0;
  std::uint64_t ptr = 0;     // the block allocated or freed (realloc release: the old one)
  std::uint64_t size = 0;    // bytes allocated (realloc: the size asked for)
  std::uint64_t result = 0;  // realloc release: the new block
  std::uint32_t tid = 0;
};

// The records of one chunk, decoded one call at a time.
class Cursor {
 public:
  Cursor(const std::uint8_t* begin, const std::uint8_t* end, std::uint64_t base, std::uint32_t tid)
      : p_(begin), end_(end), ticks_(base), tid_(tid) {}

  // The next event; false at the end of the chunk or at a record that does
  // not parse (then damaged() is true).  Module records go to `modules`.
  bool next(Event& e, std::vector<Module>& modules) {
    if (pending_) {
      e = second_;
      pending_ = false;
      return true;
    }
    while (p_ < end_) {
      const std::uint8_t* at = p_;
      const auto kind = static_cast<rec::Kind>(*p_++);
      std::uint64_t a = 0, b = 0, c = 0, d = 0;
      if (kind == rec::Kind::Module) {
        std::uint64_t n = 0;
        if (!rec::get_varint(p_, end_, a) || !rec::get_varint(p_, end_, b) ||
            !rec::get_varint(p_, end_, c) || !rec::get_varint(p_, end_, n) || n > rec::kMaxPath ||
            n > static_cast<std::uint64_t>(end_ - p_) || b < a)
          return fail(at);
        modules.push_back({a, b, c, std::string(reinterpret_cast<const char*>(p_), n)});
        p_ += n;
        continue;
      }
      if (kind < rec::Kind::Malloc || kind > rec::Kind::Aligned) return fail(at);
      if (!rec::get_varint(p_, end_, a) || !rec::get_varint(p_, end_, b) ||
          !rec::get_varint(p_, end_, c))
        return fail(at);
      ticks_ += static_cast<std::uint64_t>(rec::unzigzag(a));
      pc_ += static_cast<std::uint64_t>(rec::unzigzag(b));
      ptr_ += static_cast<std::uint64_t>(rec::unzigzag(c));
      e = Event{};
      e.tid = tid_;
      e.kind = kind;
      e.stamp = ticks_;
      e.pc = pc_;
      e.ptr = ptr_;
      switch (kind) {
        case rec::Kind::Malloc:
        case rec::Kind::Strdup:
          if (!rec::get_varint(p_, end_, e.size)) return fail(at);
          break;
        case rec::Kind::Calloc:
          if (!rec::get_varint(p_, end_, a) || !rec::get_varint(p_, end_, b)) return fail(at);
          e.size = __builtin_mul_overflow(a, b, &e.size) ? 0 : a * b;
          break;
        case rec::Kind::Aligned:
          if (!rec::get_varint(p_, end_, e.size) || !rec::get_varint(p_, end_, d)) return fail(at);
          break;
        case rec::Kind::Free: e.op = Event::Op::Free; break;
        case rec::Kind::Realloc: {
          if (!rec::get_varint(p_, end_, a) || !rec::get_varint(p_, end_, e.size)) return fail(at);
          const std::uint64_t result = ptr_ + static_cast<std::uint64_t>(rec::unzigzag(a));
          e.op = Event::Op::ReallocRelease;
          e.result = result;
          second_ = e;
          second_.op = Event::Op::Alloc;
          second_.ptr = result;
          ptr_ = result;
          pending_ = true;
          break;
        }
        default: return fail(at);
      }
      return true;
    }
    return false;
  }

  [[nodiscard]] bool damaged() const { return damaged_; }
  [[nodiscard]] std::size_t damaged_bytes() const { return damaged_bytes_; }

 private:
  bool fail(const std::uint8_t* at) {
    damaged_ = true;
    damaged_bytes_ = static_cast<std::size_t>(end_ - at);
    p_ = end_;
    return false;
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  std::uint64_t ticks_;
  std::uint32_t tid_;
  std::uint64_t pc_ = 0, ptr_ = 0;
  bool pending_ = false;
  Event second_;
  bool damaged_ = false;
  std::size_t damaged_bytes_ = 0;
};

// An image's blocks, their sites the calling addresses.  Two live blocks of
// one address are an allocation stamped before the free of the block it
// follows: a free takes the earliest.
using Blocks = HeapBlocks<NoGaps>;
constexpr auto kTwins = Blocks::Twins::FreeEarliest;

// One image's file, checked, with its chunks' extents.
struct Source {
  RecordImage info;
  std::unique_ptr<Mapped> map;
  std::uint64_t start_ticks = 0, fork_ticks = 0, end_ticks = 0;
  std::uint64_t end_mono = 0, start_mono = 0;
  std::uint32_t clock = 1;
  struct Extent {
    const std::uint8_t* begin;
    const std::uint8_t* end;
    std::uint64_t base;
    std::uint64_t base_mono;
    std::uint32_t tid;
  };
  std::vector<Extent> chunks;
  std::vector<Module> modules;
  int parent = -1;           // index of the image it was forked from
  Blocks inherited{kTwins};  // its parent's blocks at the fork
};

std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Checks the header and the chunks; false (with `why`) when the file is not
// a record at all.
bool open_source(const std::string& path, Source& s, std::string& why) {
  s.map = std::make_unique<Mapped>(path);
  if (!s.map->error().empty()) {
    why = s.map->error();
    return false;
  }
  const std::uint8_t* d = s.map->data();
  const std::size_t n = s.map->size();
  namespace h = rec::header;
  if (n < h::kExeAt || std::memcmp(d, rec::kMagic, sizeof rec::kMagic) != 0) {
    why = "not a heap record";
    return false;
  }
  if (rec::load32(d + h::kVersionAt) != rec::kVersion) {
    why = "heap record of version " + std::to_string(rec::load32(d + h::kVersionAt)) +
          ", this tool reads version " + std::to_string(rec::kVersion);
    return false;
  }
  const std::uint32_t head = rec::load32(d + h::kHeaderBytesAt);
  const std::uint32_t chunk = rec::load32(d + h::kChunkBytesAt);
  if (head != rec::kHeaderBytes || chunk != rec::kChunkBytes) {
    why = "damaged header (header or chunk size)";
    return false;
  }
  RecordImage& info = s.info;
  info.path = path;
  info.pid = rec::load32(d + h::kPidAt);
  info.ppid = rec::load32(d + h::kPpidAt);
  info.image = rec::load32(d + h::kImageAt);
  info.start_real_ns = rec::load64(d + h::kStartRealAt);
  s.start_mono = rec::load64(d + h::kStartMonoAt);
  s.start_ticks = rec::load64(d + h::kStartTicksAt);
  s.clock = rec::load32(d + h::kClockAt);
  info.end = rec::load32(d + h::kEndAt);
  info.end_value = static_cast<std::int32_t>(rec::load32(d + h::kEndValueAt));
  s.fork_ticks = rec::load64(d + h::kForkTicksAt);
  info.dropped = rec::load64(d + h::kDroppedAt);
  s.end_mono = rec::load64(d + h::kEndMonoAt);
  s.end_ticks = rec::load64(d + h::kEndTicksAt);
  if (info.end > static_cast<std::uint32_t>(rec::End::Signal)) {
    info.problems.push_back("damaged header: unknown end " + std::to_string(info.end));
    info.end = 0;
  }
  if (n >= head) {
    const auto* exe = reinterpret_cast<const char*>(d + h::kExeAt);
    info.exe.assign(exe, ::strnlen(exe, head - h::kExeAt));
  }

  namespace c = rec::chunk;
  const std::size_t capacity = chunk - rec::kChunkHeadBytes;
  for (std::size_t at = head; at + rec::kChunkHeadBytes <= n; at += chunk) {
    const std::uint8_t* ch = d + at;
    const std::uint32_t magic = rec::load32(ch + c::kMagicAt);
    const std::size_t index = (at - head) / chunk;
    if (magic == 0) continue;  // claimed by no thread, or claimed and never written
    const std::uint32_t used = rec::load32(ch + c::kUsedAt);
    const std::uint32_t sealed = rec::load32(ch + c::kSealedAt);
    const std::string name = "chunk " + std::to_string(index) + " (thread " +
                             std::to_string(rec::load32(ch + c::kTidAt)) + ")";
    if (magic != rec::kChunkMagic || used > capacity || sealed > used) {
      info.problems.push_back(name + ": damaged head, its calls are lost (at least 1)");
      ++info.lost_at_least;
      continue;
    }
    std::size_t have = used;
    if (at + rec::kChunkHeadBytes + used > n) {
      have = n - at - rec::kChunkHeadBytes;
      info.problems.push_back(name + ": torn, the file ends " + std::to_string(used - have) +
                              " bytes into its records; the calls there are lost (at least 1)");
      ++info.lost_at_least;
    } else if (sealed != 0 && rec::checksum(ch + rec::kChunkHeadBytes, sealed) !=
                                  rec::load32(ch + c::kChecksumAt)) {
      info.problems.push_back(
          name + ": checksum mismatch, its records may be damaged (at least 1 call lost)");
      ++info.lost_at_least;
    }
    s.chunks.push_back({ch + rec::kChunkHeadBytes, ch + rec::kChunkHeadBytes + have,
                        rec::load64(ch + c::kBaseTicksAt), rec::load64(ch + c::kBaseMonoAt),
                        rec::load32(ch + c::kTidAt)});
  }
  // A chunk whose head itself the file cuts off.
  const std::size_t tail = n > head ? (n - head) % chunk : 0;
  if (tail != 0 && tail < rec::kChunkHeadBytes) {
    const std::uint8_t* t = d + n - tail;
    if (std::any_of(t, t + tail, [](std::uint8_t b) { return b != 0; })) {
      info.problems.push_back(
          "chunk " + std::to_string((n - head) / chunk) +
          ": torn, the file ends inside its head; its calls are lost (at least 1)");
      ++info.lost_at_least;
    }
  }
  return true;
}

// Nanoseconds per tick over every clock pair of every image: the stamp clock
// is the host's, shared by all processes.
double ns_per_tick(const std::vector<Source>& sources) {
  std::uint64_t t0 = UINT64_MAX, m0 = 0, t1 = 0, m1 = 0;
  auto pair = [&](std::uint64_t t, std::uint64_t m) {
    if (t == 0 || m == 0) return;
    if (t < t0) t0 = t, m0 = m;
    if (t > t1) t1 = t, m1 = m;
  };
  for (const Source& s : sources) {
    if (s.clock == static_cast<std::uint32_t>(rec::Clock::MonotonicNs)) return 1.0;
    pair(s.start_ticks, s.start_mono);
    pair(s.end_ticks, s.end_mono);
    for (const auto& c : s.chunks) pair(c.base, c.base_mono);
  }
  if (t1 > t0 && m1 > m0 + 1000000)
    return static_cast<double>(m1 - m0) / static_cast<double>(t1 - t0);
  return 1.0 / 2.5;  // no span to measure: a guess of 2.5 GHz, for the plot only
}

class Replay {
 public:
  // `bin`: the plot's resolution, in seconds.
  Replay(RecordReport& report, double rate, std::uint64_t t0, double bin)
      : report_(report), rate_(rate), t0_(t0), bin_(bin) {}

  HeapSiteTally<RecordSite> leaks;

  void run(Source& s, std::vector<Source>& all, std::size_t self) {
    RecordImage& info = s.info;
    const Blocks start = s.inherited;
    blocks_ = std::move(s.inherited);
    held_.clear();
    modules_ = &s.modules;
    // The fork children of this image, by the moment they were forked.
    std::vector<std::pair<std::uint64_t, std::size_t>> forks;
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].parent == static_cast<int>(self)) forks.emplace_back(all[i].fork_ticks, i);
    std::sort(forks.begin(), forks.end());
    std::size_t next_fork = 0;

    // First pass: every event, in stamp order.
    std::uint64_t peak_index = 0, index = 0, peak_stamp = 0;
    info.peak_bytes = blocks_.bytes();
    info.peak_blocks = blocks_.blocks();
    RecordReport::Series series;
    series.label = "pid " + std::to_string(info.pid) +
                   (info.image > 1 ? " (image " + std::to_string(info.image) + ")" : "");
    double last_t = -1;
    merge(s, [&](const Event& e) {
      while (next_fork < forks.size() && forks[next_fork].first <= e.stamp)
        all[forks[next_fork++].second].inherited = blocks_.forked();
      apply(e, info, true);
      ++index;
      const std::uint64_t live_bytes = blocks_.bytes();
      if (live_bytes > info.peak_bytes) {
        info.peak_bytes = live_bytes;
        info.peak_blocks = blocks_.blocks();
        peak_index = index;
        peak_stamp = e.stamp;
      }
      const double t = seconds(e.stamp);
      if (t - last_t >= bin_ || series.points.empty()) {
        series.points.emplace_back(t, live_bytes);
        last_t = t;
      } else {
        series.points.back().second = std::max(series.points.back().second, live_bytes);
      }
    });
    settle_all(info, true);
    static constexpr const char* kNames[] = {"",     "malloc", "calloc", "realloc",
                                             "free", "strdup", "aligned"};
    for (std::size_t k = 1; k < calls_.size(); ++k)
      if (calls_[k] != 0) info.calls[kNames[k]] = calls_[k];
    calls_ = {};
    while (next_fork < forks.size()) all[forks[next_fork++].second].inherited = blocks_.forked();
    if (!series.points.empty()) series.points.emplace_back(last_t, blocks_.bytes());
    info.peak_seconds = peak_stamp != 0 ? seconds(peak_stamp) : seconds(s.start_ticks);
    blocks_.for_each([&](const Blocks::Block& b) {
      if (b.inherited) return;
      leaks.add(site(b.site), b.bytes, false);
      ++info.live_blocks;
      info.live_bytes = saturating_add(info.live_bytes, b.bytes);
    });
    report_.series.push_back(std::move(series));

    // Second pass, to the peak: the sites of the blocks live then.
    blocks_ = start;
    held_.clear();
    index = 0;
    if (peak_index > 0) {
      merge(s, [&](const Event& e) {
        if (index++ < peak_index) apply(e, info, false);
      });
    }
    HeapSiteTally<RecordSite> at_peak;
    blocks_.for_each([&](const Blocks::Block& b) { at_peak.add(site(b.site), b.bytes, false); });
    info.peak_sites = at_peak.sorted();
    blocks_ = Blocks(kTwins);
  }

 private:
  [[nodiscard]] double seconds(std::uint64_t stamp) const {
    return stamp > t0_ ? static_cast<double>(stamp - t0_) * rate_ / 1e9 : 0.0;
  }

  [[nodiscard]] RecordSite site(std::uint64_t pc) const {
    // The latest module record that holds the address.
    for (auto it = modules_->rbegin(); it != modules_->rend(); ++it)
      if (pc >= it->start && pc < it->end) return {it->path, pc - it->bias};
    return {"", pc};
  }

  // Replays one event; `count` only on the first pass.
  void apply(const Event& e, RecordImage& info, bool count) {
    using Op = Event::Op;
    settle(e.stamp, info, count);
    if (count && (e.op != Op::Alloc || e.kind != rec::Kind::Realloc))
      ++calls_[static_cast<std::size_t>(e.kind)];
    switch (e.op) {
      case Op::Alloc:
        if (e.ptr == 0) {
          if (count && e.kind != rec::Kind::Realloc) ++report_.failed_allocations;
          return;
        }
        if (count) ++report_.allocations;
        allocate(e);
        return;
      case Op::Free: release(e); return;
      case Op::ReallocRelease:
        // A realloc of null is a malloc, counted as the trace's report counts
        // it: when it fails, a failed realloc.
        if (realloc_failed(e.result, e.size)) {
          if (count) ++report_.failed_reallocs;  // the old block stays
          return;
        }
        if (e.ptr != 0) release(e);
        return;
    }
  }

  // The end of an image: the frees still held are what they looked like.
  void settle_all(RecordImage& info, bool count) { settle(UINT64_MAX, info, count); }

  // Stamps of two threads' calls on one block may be out of order by a few
  // instructions' time (the stamp clock is read unserialised), so a free of
  // a block that is not live is held for kMisorder ticks: an allocation of
  // that address by another thread within that time was made before it.
  // Likewise an allocation of an address still live is kept beside the
  // block before it, which the next free of the address takes.
  static constexpr std::uint64_t kMisorder = 20000;  // about 5 to 10 microseconds

  struct Held {
    std::uint64_t stamp, ptr, pc;
    std::uint32_t tid;
  };

  void allocate(const Event& e) {
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->ptr == e.ptr && it->tid != e.tid) {
        // Its free was stamped first but came after it.
        blocks_.freed(e.ptr, it->pc, {});
        held_.erase(it);
        return;
      }
    }
    blocks_.allocate(e.ptr, Blocks::Block{e.pc, e.size, {}, false});
  }

  void release(const Event& e) {
    if (!blocks_.release(e.ptr, e.pc, {})) held_.push_back({e.stamp, e.ptr, e.pc, e.tid});
  }

  void settle(std::uint64_t now, RecordImage& info, bool count) {
    while (!held_.empty() && (now == UINT64_MAX || held_.front().stamp + kMisorder < now)) {
      const Held h = held_.front();
      held_.erase(held_.begin());
      if (!count) continue;
      const Blocks::BadFree b = blocks_.bad_free(h.ptr, {});
      RecordBadFree bad{info.pid, h.ptr, site(h.pc), b.twice ? site(b.first) : RecordSite{}, false};
      (b.twice ? report_.double_frees : report_.unknown_frees).push_back(std::move(bad));
    }
  }

  template <class F>
  void merge(Source& s, F&& f) {
    std::vector<Cursor> cursors;
    cursors.reserve(s.chunks.size());
    std::vector<Module> scratch;
    using Item = std::pair<std::uint64_t, std::size_t>;  // stamp, cursor
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
    std::vector<Event> heads(s.chunks.size());
    for (std::size_t i = 0; i < s.chunks.size(); ++i) {
      cursors.emplace_back(s.chunks[i].begin, s.chunks[i].end, s.chunks[i].base, s.chunks[i].tid);
      if (cursors[i].next(heads[i], scratch)) queue.emplace(heads[i].stamp, i);
    }
    while (!queue.empty()) {
      const std::size_t i = queue.top().second;
      queue.pop();
      f(heads[i]);
      if (cursors[i].next(heads[i], scratch)) queue.emplace(heads[i].stamp, i);
    }
  }

  RecordReport& report_;
  double rate_;
  std::uint64_t t0_;
  double bin_;
  Blocks blocks_{kTwins};
  std::vector<Held> held_;
  std::array<std::uint64_t, 7> calls_{};  // by record::Kind
  const std::vector<Module>* modules_ = nullptr;
};

// The module records and the damage of every chunk, read once before the
// replay (a module may be announced in a chunk that comes later than its
// first use).
void scan_chunks(Source& s) {
  std::size_t index = 0;
  for (const auto& c : s.chunks) {
    Cursor cursor(c.begin, c.end, c.base, c.tid);
    Event e;
    while (cursor.next(e, s.modules)) {
    }
    if (cursor.damaged()) {
      s.info.problems.push_back("a record of chunk " + std::to_string(index) +
                                " does not parse: " + std::to_string(cursor.damaged_bytes()) +
                                " bytes of its records are lost (at least 1 call)");
      ++s.info.lost_at_least;
    }
    ++index;
  }
}

}  // namespace

std::string RecordSite::text() const {
  if (object.empty()) return hex(offset);
  return object + "+" + hex(offset);
}

std::string RecordImage::end_text() const {
  switch (static_cast<rec::End>(end)) {
    case rec::End::Exit: return "exit";
    case rec::End::QuickExit: return "_exit(" + std::to_string(end_value) + ")";
    case rec::End::Signal: return "signal " + std::to_string(end_value);
    case rec::End::Running: break;
  }
  return replaced_by_exec ? "replaced by exec"
                          : "no end mark (killed, or still running): the calls in progress then "
                            "are not recorded";
}

bool is_heap_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[sizeof rec::kMagic];
  const bool yes = ::read(fd, magic, sizeof magic) == static_cast<ssize_t>(sizeof magic) &&
                   std::memcmp(magic, rec::kMagic, sizeof magic) == 0;
  ::close(fd);
  return yes;
}

RecordReport read_heap_records(const std::vector<std::string>& paths) {
  RecordReport report;
  std::vector<Source> sources;
  for (const std::string& path : paths) {
    Source s;
    std::string why;
    if (!open_source(path, s, why)) {
      report.refused.push_back(path + ": " + why);
      continue;
    }
    scan_chunks(s);
    sources.push_back(std::move(s));
  }
  std::stable_sort(sources.begin(), sources.end(),
                   [](const Source& a, const Source& b) { return a.start_ticks < b.start_ticks; });
  // Images replaced by exec, and the image each fork child came from: the
  // latest image of its parent that started before it.
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Source& s = sources[i];
    for (std::size_t j = 0; j < sources.size(); ++j)
      if (j != i && sources[j].info.pid == s.info.pid && sources[j].info.image > s.info.image)
        s.info.replaced_by_exec = true;
    if (s.fork_ticks == 0) continue;
    for (std::size_t j = i; j-- > 0;) {
      if (sources[j].info.pid == s.info.ppid && sources[j].start_ticks <= s.fork_ticks) {
        s.parent = static_cast<int>(j);
        break;
      }
    }
  }
  const double rate = ns_per_tick(sources);
  const std::uint64_t t0 = sources.empty() ? 0 : sources.front().start_ticks;
  // About 2000 points a process over the whole run, whatever its length.
  std::uint64_t t1 = t0;
  for (const Source& s : sources) {
    t1 = std::max({t1, s.start_ticks, s.end_ticks});
    for (const auto& c : s.chunks) t1 = std::max(t1, c.base);
  }
  const double span = static_cast<double>(t1 - t0) * rate / 1e9;
  Replay replay(report, rate, t0, std::max(span / 2000, 1e-6));
  for (std::size_t i = 0; i < sources.size(); ++i) {
    replay.run(sources[i], sources, i);
    report.span_seconds = std::max(
        report.span_seconds,
        report.series.back().points.empty() ? 0.0 : report.series.back().points.back().first);
    report.images.push_back(std::move(sources[i].info));
  }
  replay.leaks.into(report);
  for (std::size_t i = 0; i < report.images.size(); ++i)
    if (report.images[i].peak_bytes > report.images[report.peak_image].peak_bytes)
      report.peak_image = i;
  return report;
}

}  // namespace qtool
