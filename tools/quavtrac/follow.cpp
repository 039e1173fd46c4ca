// quavtrac follow and quavtrac drain: the consumer side of the event protocol.
//
// The consumer announces itself (eventWaiter = 1, notifyRequested = 1), then
// repeats: reset the event; read what arrived since readMark under the buffer
// lock (which moves readMark to end and resets newEntries); print it; sleep on
// the event.  Because the event is reset before the read, a post for any
// entry that the read did not see leaves the event posted and the sleep
// returns at once: no wake-up is missed.  Writers post only once more than 100
// entries are new, so the sleep has a timeout and a trickle of entries is
// still shown within one interval.  A stop signal ends the sleep; the
// consumer withdraws its flags, reads one last time, writes that out and
// exits with 0.
#include <sys/sem.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "commands.hpp"
#include "internal.hpp"
#include "region.hpp"
#include "ship.hpp"
#include "sys.hpp"
#include "tool.hpp"

namespace qtool {

namespace hdr = quavtrac::hdr;

namespace {

void sleep_ms(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
  ::nanosleep(&ts, nullptr);  // a stop signal cuts it short, which is what we want
}

// Attaches the segment for a consumer: waits for it to appear (checking for
// a stop signal), or creates it by arming the process.  Returns null when a
// stop signal came first.
xtr_hdr* attach_for_consumer(const FollowOptions& o) {
  bool told = false;
  for (;;) {
    try {
      return open_segment().h;
    } catch (const Error& e) {
      const bool absent = e.code == kExitNoSegment;
      // A segment whose creator is still at work is waited for as well.
      const bool unfinished = e.code == kExitDamaged && o.wait;
      if (absent && o.create) {
        if (quavtrac::arm_trace() != 0)
          throw Error(kExitFailure, "cannot create the trace segment");
        continue;
      }
      if (!(absent || unfinished) || !o.wait) throw;
      if (!told) {
        std::fprintf(stderr, "quavtrac: waiting for the trace segment to appear\n");
        told = true;
      }
    }
    if (g_stop_signal != 0) return nullptr;
    sleep_ms(o.interval_ms);
    if (g_stop_signal != 0) return nullptr;
  }
}

// The consumer flags, set while the consumer runs and withdrawn whatever way
// it ends.
class Announcement {
 public:
  Announcement(xtr_hdr* h, bool throttle) : h_(h), throttle_(throttle) {
    if (hdr::EventWaiter::get(h) != 0)
      std::fprintf(stderr,
                   "quavtrac: eventWaiter is already set: another consumer may be reading the "
                   "main buffer\n");
    previous_throttle_ = hdr::Throttle::get(h);
    assert_flags();
  }
  ~Announcement() { withdraw(); }
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;

  // Sets the flags again: a writer clears notifyRequested whenever it finds
  // eventWaiter 0, which another consumer leaving may have left behind.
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

// Sleeps until the event is posted, the interval has passed or a signal came.
void wait_for_event(xtr_hdr* h, unsigned interval_ms) {
  sembuf op{0, 0, 0};
  timespec timeout{static_cast<time_t>(interval_ms / 1000),
                   static_cast<long>(interval_ms % 1000) * 1'000'000L};
  const int rc = quavtrac::sys::sem_timed_op(hdr::EventSemId::get(h), &op, 1, &timeout);
  if (rc == 0 || errno == EAGAIN || errno == EINTR) return;
  // The event set is gone or unusable: poll instead; the next locked read
  // reports a lock that is gone as well.
  sleep_ms(interval_ms);
}

// Where the stream goes.
class Sink {
 public:
  explicit Sink(OutputFile* file, EntrySink* ship = nullptr) : file_(file), ship_(ship) {}

  // Writes one batch; false when standard output is closed (the reader went
  // away).  A failing file throws Error.
  bool write(const ConsumerCursor::Batch& b, const FollowOptions& o) {
    if (ship_ != nullptr) return ship(b, o);
    if (b.lost != 0) put(format_lost(b.lost, o.out));
    for (const EntryView& e : b.entries)
      if (o.filter.matches(e)) put(format_entry(e, RingName::Main, o.out));
    return flush();
  }

  bool flush() {
    if (file_) {
      file_->flush();
      return true;
    }
    const bool ok = write_stdout(buffer_) && std::fflush(stdout) == 0;
    buffer_.clear();
    if (!ok && errno != EPIPE) throw Error(kExitFailure, errno_text("cannot write the output"));
    return ok;
  }

 private:
  bool ship(const ConsumerCursor::Batch& b, const FollowOptions& o) {
    if (b.lost != 0) ship_->lost(b.lost, now_us());
    for (const EntryView& e : b.entries)
      if (o.filter.matches(e)) ship_->entry(ship_entry(e, names_));
    ship_->flush();
    return true;
  }

  void put(const std::string& line) {
    if (file_)
      file_->line(line);
    else
      buffer_ += line;
  }

  OutputFile* file_;
  EntrySink* ship_;
  ProcessNames names_;
  std::string buffer_;
};

int consume(const FollowOptions& o, OutputFile* file, EntrySink* ship = nullptr) {
  install_stop_handlers();
  xtr_hdr* h = attach_for_consumer(o);
  if (h == nullptr) return kExitOk;

  Sink sink(file, ship);
  ConsumerCursor cursor(h, o.start);
  if (o.once) {
    sink.write(cursor.read(), o);
    if (file) file->sync();
    return kExitOk;
  }

  Announcement flags(h, o.throttle);
  for (;;) {
    const bool stopping = g_stop_signal != 0;
    if (stopping) {
      flags.withdraw();
    } else {
      xtrResetEventSem();
      flags.assert_flags();
    }
    const bool open = sink.write(cursor.read(), o);
    if (stopping || !open) break;
    wait_for_event(h, o.interval_ms);
  }
  flags.withdraw();
  if (file) file->sync();
  return kExitOk;
}

}  // namespace

int run_follow(const FollowOptions& o) { return consume(o, nullptr); }

int run_drain(const FollowOptions& o) {
  if (!o.ship.to.empty()) {
    if (!o.file.empty()) throw Error(kExitUsage, "drain: -o FILE and --to exclude each other");
    const std::unique_ptr<EntrySink> ship = make_ship_sink(o.ship);
    const int rc = consume(o, nullptr, ship.get());
    const std::uint64_t undelivered = ship->finish();
    if (undelivered != 0)
      std::fprintf(stderr, "quavtrac: %llu entries were not delivered\n",
                   static_cast<unsigned long long>(undelivered));
    return rc != kExitOk || undelivered == 0 ? rc : kExitFailure;
  }
  if (o.file.empty()) throw Error(kExitUsage, "drain needs -o FILE or --to");
  OutputFile file(o.file, o.max_size, o.keep);
  return consume(o, &file);
}

}  // namespace qtool
