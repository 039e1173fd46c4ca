// quavtrac drain: the consumer of record of the main buffer.
//
// Only one drain runs on a host: it holds the drain lease (lease.hpp) and
// alone moves readMark, resets newEntries and sets eventWaiter,
// notifyRequested and (with --throttle) throttle.  It announces itself
// (eventWaiter = 1, notifyRequested = 1), then repeats: reset the event; read
// what arrived since readMark under the buffer lock (which moves readMark to
// end and resets newEntries); hand it to its sink; sleep on the event.
// Because the event is reset before the read, a post for any entry that the
// read did not see leaves the event posted and the sleep returns at once: no
// wake-up is missed.  Writers post only once more than 100 entries are new,
// so the sleep has a timeout and a trickle of entries is still written within
// one interval.  SIGHUP reopens the output; SIGINT or SIGTERM ends the
// drain: it withdraws its flags, reads one last time, writes that out and
// exits with 0.  When the segment is removed under it, it says so and waits
// for a new one.
#include <sys/sem.h>

#include <cstdio>
#include <memory>

#include "commands.hpp"
#include "consume.hpp"
#include "lease.hpp"
#include "region.hpp"
#include "registry.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;

namespace {

// The consumer flags, set while the drain runs and withdrawn whatever way it
// ends (a SIGKILL leaves them set; the next drain takes them over, and
// status tells a set eventWaiter without a live drain).
class Announcement {
 public:
  Announcement(xtr_hdr* h, bool throttle) : h_(h), throttle_(throttle) {
    previous_throttle_ = hdr::Throttle::get(h);
    assert_flags();
  }
  ~Announcement() { withdraw(); }
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Sets the flags again: a writer clears notifyRequested whenever it finds
  // eventWaiter 0, which an outside change may have left behind.
  void assert_flags() {
    if (withdrawn_) return;
    hdr::EventWaiter::set(h_, 1);
    hdr::NotifyRequested::set(h_, 1);
    if (throttle_) hdr::Throttle::set(h_, 1);
  }

  void withdraw() {
    if (withdrawn_) return;
    withdrawn_ = true;
    hdr::EventWaiter::set(h_, 0);
    hdr::NotifyRequested::set(h_, 0);
    if (throttle_) hdr::Throttle::set(h_, previous_throttle_);
  }

 private:
  xtr_hdr* h_;
  bool throttle_;
  std::uint8_t previous_throttle_ = 0;
  bool withdrawn_ = false;
};

// The built-in sink: lines of --format appended to -o FILE.
class FileSink final : public DrainSink {
 public:
  explicit FileSink(const DrainOptions& o)
      : file_(o.file, o.max_size, o.keep, false, o.force), out_(o.out) {}
  void entry(const Record& r) override { file_.line(format_record(r, out_)); }
  void lost(std::uint64_t count, std::int64_t) override {
    file_.line(format_lost(count, false, out_));
  }
  void flush() override { file_.flush(); }
  void reopen() override { file_.reopen(); }
  void close() override { file_.sync(); }

 private:
  OutputFile file_;
  OutputOptions out_;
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
  if (b.lost != 0) sink.lost(b.lost, now_us());
  for (const EntryView& e : b.entries)
    if (o.filter.matches(e)) sink.entry(to_record(e, RingName::Main));
  sink.flush();
}

void reset_event() { (void)xtrResetEventSem(); }

}  // namespace

int run_drain(const DrainOptions& o) {
  install_stop_handlers(true);
  const std::unique_ptr<DrainSink> sink = make_sink(o);
  Segment seg = attach_for_consumer(o);
  if (seg.h == nullptr) return kExitOk;
  // Taken once there is a segment to drain, so that a drain without one
  // leaves nothing behind.
  DrainLease lease;

  ConsumerCursor cursor(seg.h, o.start);
  if (o.once) {
    g_finishing = true;
    hand_over(cursor.read(), o, *sink);
    sink->close();
    return kExitOk;
  }

  auto flags = std::make_unique<Announcement>(seg.h, o.throttle);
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
    if (!removed) hand_over(b, o, *sink);
    if (stopping) break;
    if (removed) {
      flags.reset();
      seg = reattach_after_removal(seg, o);
      if (seg.h == nullptr) break;
      cursor = ConsumerCursor(seg.h, StartAt::Begin);
      flags = std::make_unique<Announcement>(seg.h, o.throttle);
      continue;
    }
    wait_for_event(o.interval_ms);
  }
  if (flags) flags->withdraw();
  sink->close();
  return kExitOk;
}

}  // namespace qtool
