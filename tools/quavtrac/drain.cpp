// quavtrac drain: the consumer of record of the main buffer.
//
// Only one drain runs on a host: it holds the drain lease (lease.hpp) and
// alone moves readMark, resets newEntries and sets eventWaiter,
// notifyRequested and (with --throttle) throttle.  It announces itself
// (eventWaiter = 1, notifyRequested = 1), then repeats: reset the event; read
// what arrived since readMark under the buffer lock (which resets
// newEntries); hand it to its sink; take it (move readMark to the end of what
// was read and overrunCount back to 0, snapshot.hpp); sleep on the event.
// overrunCount, found at a read, is what writers evicted unread since the last
// drain took its batch: a restarted drain reports it where the gap is.
// Because the event is reset before the read, a post for any entry that the
// read did not see leaves the event posted and the sleep returns at once: no
// wake-up is missed.  Writers post only once more than 100 entries are new,
// so the sleep has a timeout and a trickle of entries is still written within
// one interval.  A sink that delivers later than it is handed a batch (a
// queue to a collector) has its batches taken only once it has settled them
// (DrainSink::settled), so a drain killed with records queued leaves them in
// the ring.  SIGHUP reopens the output; SIGINT or SIGTERM ends the
// drain: it withdraws its flags, reads one last time, writes that out and
// exits with 0.  When the segment is removed under it, it says so and waits
// for a new one.
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#define SD_JOURNAL_SUPPRESS_LOCATION 1
#include <systemd/sd-journal.h>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "consume.hpp"
#include "drained_input.hpp"
#include "event.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "registry.hpp"

namespace qtool {

namespace {

// True when standard error is the stream systemd connected to the journal
// ($JOURNAL_STREAM names its device and inode).
bool stderr_is_journal() {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The consumer flags, set while the drain runs and withdrawn whatever way it
// ends (a SIGKILL leaves them set; the next drain takes them over, and
// status tells a set eventWaiter without a live drain).
class Announcement {
 public:
  Announcement(xtr_hdr* h, bool throttle) : h_(h), throttle_(throttle) {
    previous_throttle_ = quavtrac::consumer_throttle(h);
    assert_flags();
  }
  ~Announcement() { withdraw(); }
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Sets the flags again: a writer clears notifyRequested whenever it finds
  // eventWaiter 0, which an outside change may have left behind.
  void assert_flags() {
    if (withdrawn_) return;
    quavtrac::consumer_announce(h_, throttle_);
  }

  void withdraw() {
    if (withdrawn_) return;
    withdrawn_ = true;
    quavtrac::consumer_withdraw(h_, throttle_, previous_throttle_);
  }

 private:
  xtr_hdr* h_;
  bool throttle_;
  std::uint8_t previous_throttle_ = 0;
  bool withdrawn_ = false;
};

// Says `text` on standard error and in the system journal, once: when
// standard error is the journal already (a service's), only there.
void notice(const std::string& text) {
  std::fprintf(stderr, "quavtrac: %s\n", text.c_str());
  if (stderr_is_journal()) return;
  sd_journal_send("MESSAGE=quavtrac drain: %s", text.c_str(), "PRIORITY=%d", LOG_WARNING,
                  "SYSLOG_IDENTIFIER=quavtrac", nullptr);
}

// The built-in sink: lines of --format appended to -o FILE.
class FileSink final : public DrainSink {
 public:
  explicit FileSink(const DrainOptions& o)
      : file_(o.file, o.max_size, o.keep, false, o.force), out_(o.out), file_path_(o.file) {
    if (out_.format == "text" || out_.format == "jsonl")
      file_.rewrite_after_truncation([this](std::uint64_t bytes) {
        const std::string text = "the file was truncated by another program: the last " +
                                 std::to_string(bytes) + " bytes written are written again";
        notice(file_path_ + " " + text.substr(9));
        if (out_.format == "text") return text + "\n";
        nlohmann::ordered_json j;
        j["time"] = iso8601(now_us(), out_.utc).value_or("");
        j["ts_us"] = now_us();
        j["note"] = text;
        return json_line(j);
      });
  }
  void entry(const Record& r) override { file_.line(format_record(r, out_)); }
  void lost(std::uint64_t count, bool at_least, std::int64_t) override {
    file_.line(format_lost(count, at_least, out_));
  }
  void flush() override { file_.flush(); }
  void reopen() override {
    if (const std::optional<std::string> why = file_.reopen())
      notice("cannot reopen " + file_path_ + " after SIGHUP: " + *why +
             "; still writing to the file opened before");
  }
  void close() override { file_.sync(); }

  // The trailing run of entry lines in this sink's format: from the end of
  // the file back to the first line that is none (a loss report, a note, a
  // line of another format).  A last line without its newline (a drain
  // killed while writing it) holds no entry.
  std::vector<Record> last_written(std::size_t most) override {
    std::vector<Record> run;
    if (out_.format != "text" && out_.format != "jsonl") return run;
    constexpr std::size_t kTailBytes = std::size_t{4} << 20;  // the ring's entries, as lines
    bool from_start = false;
    const std::string bytes = file_.tail(kTailBytes, from_start);
    std::size_t stop = bytes.rfind('\n');  // the end of the line looked at
    DrainedLineParser parser;
    while (stop != std::string::npos && run.size() < most) {
      const std::size_t nl = stop == 0 ? std::string::npos : bytes.rfind('\n', stop - 1);
      if (nl == std::string::npos && !from_start) break;  // the tail's first line, cut
      const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
      const std::string line = bytes.substr(start, stop - start);
      if ((!line.empty() && line[0] == '{') != (out_.format == "jsonl")) break;
      ParsedLine p = parser.parse(line);
      if (p.kind != ParsedLine::Kind::Entry) break;
      run.push_back(std::move(p.record));
      stop = nl;
    }
    std::reverse(run.begin(), run.end());
    return run;
  }

 private:
  OutputFile file_;
  OutputOptions out_;
  std::string file_path_;
};

const RegisterDrainSink file_sink{"file", [](const std::string& arg, const DrainOptions& o) {
                                    if (!arg.empty())
                                      throw Error(kExitUsage,
                                                  "--to file takes no argument; name "
                                                  "the file with -o");
                                    if (o.file.empty())
                                      throw Error(kExitUsage, "--to file needs -o FILE");
                                    return std::unique_ptr<DrainSink>(new FileSink(o));
                                  }};

std::unique_ptr<DrainSink> make_sink(const DrainOptions& o) {
  const std::size_t eq = o.to.find('=');
  const std::string name = o.to.substr(0, eq);
  const std::string arg = eq == std::string::npos ? std::string() : o.to.substr(eq + 1);
  const DrainSinkFactory* make = find_drain_sink(name);
  if (make == nullptr) {
    std::string known;
    for (const std::string& n : drain_sink_names()) known += (known.empty() ? "" : ", ") + n;
    throw Error(kExitUsage, "--to: unknown destination \"" + name + "\" (known: " + known + ")");
  }
  return (*make)(arg, o);
}

void hand_over(const Batch& b, const DrainOptions& o, DrainSink& sink) {
  if (b.lost != 0) sink.lost(b.lost, b.lost_at_least, now_us());
  for (const EntryView& e : b.entries)
    if (o.filter.matches(e)) sink.entry(to_record(e, RingName::Main));
  sink.flush();
}

void reset_event() { (void)xtrResetEventSem(); }

bool same_entry(const Record& r, const EntryView& e) {
  return r.sec == e.sec() && r.usec == e.usec() &&
         static_cast<std::uint32_t>(r.pid) == static_cast<std::uint32_t>(e.pid()) &&
         static_cast<std::uint32_t>(r.tid) == static_cast<std::uint32_t>(e.tid()) &&
         r.text == entry_fields(e).text;
}

// A drain killed after it wrote a batch and before it took it leaves the
// batch in the ring (readMark before it) and in its file.  The next drain
// on the file finds the file's last entry among the entries from the mark
// and goes on after it, when the file's trailing entries are the ring's
// (those the filter writes), one for one from that entry back over every
// entry from the mark, the last one before the mark (when the ring still
// holds one) and on as far as both go: so an entry that the file holds only
// by coincidence (a twin of one thread's microsecond in a file just begun)
// is never taken for one written, and of identical entries the first is
// taken (at worst one is written twice).  The loss the batch began with was
// written with it, and every eviction counted since lies before that entry:
// nothing of it is lost and no loss report is due.  Returns how many
// entries of the batch the file holds.
std::size_t already_written(Batch& b, const std::vector<Record>& file, const Filter& filter) {
  if (file.empty() || b.entries.empty() || b.lost_at_least) return 0;
  const std::vector<EntryView> all = b.copy.entries();
  std::size_t m = 0;  // the first entry from the mark
  while (m < all.size() && all[m].pos != b.entries.front().pos) ++m;
  if (m == all.size() || all.size() - m != b.entries.size()) return 0;
  std::vector<std::size_t> kept;  // the entries the filter writes
  for (std::size_t i = 0; i < all.size(); ++i)
    if (filter.matches(all[i])) kept.push_back(i);
  const auto first =
      static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), m) - kept.begin());
  for (std::size_t c = first; c < kept.size(); ++c) {
    const std::size_t need = c - first + 1 + (first > 0 ? 1 : 0);
    if (file.size() < need) break;
    if (!same_entry(file.back(), all[kept[c]])) continue;
    bool same = true;
    for (std::size_t k = 1; same && k < std::min(file.size(), c + 1); ++k)
      same = same_entry(file[file.size() - 1 - k], all[kept[c - k]]);
    if (same) return kept[c] - m + 1;
  }
  return 0;
}

// The first batch of a drain that starts at the mark: what its own file
// holds of it already is not handed over again.
void skip_written(Batch& b, const DrainOptions& o, DrainSink& sink) {
  if (o.start != StartAt::Mark || b.entries.empty()) return;
  const std::vector<Record> file = sink.last_written(b.copy.cap / quavtrac::entry::kOverhead + 2);
  const std::size_t n = already_written(b, file, o.filter);
  if (n == 0) return;
  b.entries.erase(b.entries.begin(), b.entries.begin() + static_cast<std::ptrdiff_t>(n));
  b.lost = 0;
  b.lost_at_least = false;
  std::fprintf(stderr,
               "quavtrac: %s already holds the first %zu entries read (written by a drain that "
               "did not take them): they are not written again\n",
               o.file.c_str(), n);
}

// The batches handed to a sink that delivers later (DrainSink::settled),
// oldest first, each with its number; the newest settled one is taken from
// the ring for all before it.
class Unsettled {
 public:
  void handed(const Batch& b) { pending_.push_back({++handed_, BatchEnd{b.read_to, b.steps}}); }

  // Takes what the sink has settled; what a failed commit leaves stays
  // pending (the caller decides what the failure means).
  void take_settled(ConsumerCursor& cursor, const DrainSink& sink) {
    const std::uint64_t settled = sink.settled().value_or(0);
    std::size_t n = 0;
    while (n < pending_.size() && pending_[n].first <= settled) ++n;
    if (n == 0) return;
    cursor.commit(pending_[n - 1].second);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // A removed segment: its positions name nothing in the next one.
  void forget() { pending_.clear(); }

 private:
  std::uint64_t handed_ = 0;
  std::deque<std::pair<std::uint64_t, BatchEnd>> pending_;
};

}  // namespace

int run_drain(const DrainOptions& o) {
  install_stop_handlers(true);
  const std::unique_ptr<DrainSink> sink = make_sink(o);
  DrainLease::refuse_if_held();
  Segment seg = attach_for_consumer(o);
  if (seg.h == nullptr) return kExitOk;
  // Taken once there is a segment to drain, so that a drain without one
  // leaves nothing behind.
  DrainLease lease;

  // A sink that delivers later has its batches taken from the ring once
  // they are settled: at-least-once across a kill of the drain.
  const bool deferred = sink->settled().has_value();
  ConsumerCursor cursor(seg.h, o.start, deferred);
  Unsettled unsettled;
  // Once the sink has delivered what it can: the settled batches taken,
  // whether or not the sink could deliver everything.
  const auto close_sink = [&] {
    const auto take = [&] {
      if (seg.h == nullptr || !segment_current(seg)) return;
      try {
        unsettled.take_settled(cursor, *sink);
      } catch (const Error& e) {
        std::fprintf(stderr, "quavtrac: %s; the entries last delivered stay in the ring\n",
                     e.what());
      }
    };
    try {
      sink->close();
    } catch (const Error&) {
      take();
      throw;
    }
    take();
  };
  if (o.once) {
    g_finishing = true;
    Batch b = cursor.read();
    skip_written(b, o, *sink);
    hand_over(b, o, *sink);
    if (deferred) {
      unsettled.handed(b);
    } else {
      cursor.commit(b);
    }
    close_sink();
    return kExitOk;
  }

  auto flags = std::make_unique<Announcement>(seg.h, o.throttle);
  bool first_batch = true;
  for (;;) {
    if (g_reopen != 0) {
      g_reopen = 0;
      sink->reopen();
    }
    const bool stopping = g_stop_signal != 0;
    if (stopping) {
      g_finishing = true;  // the last read waits for the lock
      flags->withdraw();
    } else {
      lease.check();
      reset_event();
      flags->assert_flags();
    }
    Batch b;
    bool removed = !segment_current(seg);
    bool lock_gone = false;
    if (!removed) {
      try {
        b = cursor.read();
        if (first_batch) {
          first_batch = false;
          skip_written(b, o, *sink);
        }
      } catch (const Stopped&) {
        continue;  // the next turn makes the last read
      } catch (const LockSetGone&) {
        lock_gone = true;
      } catch (const Error& e) {
        if (stopping) {
          // What the last read could not take stays for the next drain.
          std::fprintf(stderr, "quavtrac: %s; the unread entries stay in the ring\n", e.what());
          break;
        }
        // The lock set goes with a removed segment.
        if (segment_current(seg)) throw;
        removed = true;
      }
    }
    if (lock_gone) {
      // A lock set removed under a segment that stays is waited for, as a
      // removed segment is; one that went with its segment is the removal.
      if (stopping) break;
      if (segment_current(seg)) {
        if (!await_lock_set(seg, o)) break;
        continue;
      }
      removed = true;
    }
    if (!removed && deferred) {
      hand_over(b, o, *sink);
      unsettled.handed(b);
      try {
        unsettled.take_settled(cursor, *sink);
      } catch (const Stopped&) {
        // Taken at the end, once the sink has delivered what it can.
      } catch (const LockSetGone&) {
        // Taken at a later turn, on the set that comes back.
      } catch (const Error&) {
        if (stopping || segment_current(seg)) throw;
        removed = true;
      }
    } else if (!removed) {
      hand_over(b, o, *sink);
      // Taken only once written: a drain killed before this point leaves
      // the batch (and its loss count) to the next drain.
      try {
        try {
          cursor.commit(b);
        } catch (const Stopped&) {
          g_finishing = true;  // what is written is taken, signal or not
          cursor.commit(b);
        }
      } catch (const Stopped&) {
        throw;
      } catch (const LockSetGone&) {
        // Written, not yet taken: taken on the set that comes back, however
        // often it goes away meanwhile.
        for (bool taken = false; !taken;) {
          if (stopping || !segment_current(seg) || !await_lock_set(seg, o) || !segment_current(seg))
            break;
          try {
            cursor.commit(b);
            taken = true;
          } catch (const LockSetGone&) {
          }
        }
      } catch (const Error& e) {
        // A stop signal that came while the batch was being taken, with the
        // lock still held past the last wait: the written batch stays in
        // the ring, and the next drain writes it again rather than lose it.
        if (g_stop_signal != 0 && segment_current(seg)) {
          std::fprintf(stderr, "quavtrac: %s; the entries last written stay in the ring\n",
                       e.what());
          break;
        }
        if (stopping || segment_current(seg)) throw;
        removed = true;
      }
    }
    if (stopping) break;
    if (removed) {
      unsettled.forget();
      flags.reset();
      seg = reattach_after_removal(seg, o);
      if (seg.h == nullptr) break;
      cursor = ConsumerCursor(seg.h, StartAt::Begin, deferred);
      flags = std::make_unique<Announcement>(seg.h, o.throttle);
      continue;
    }
    wait_for_event(o.interval_ms);
  }
  if (flags) flags->withdraw();
  close_sink();
  return kExitOk;
}

}  // namespace qtool
