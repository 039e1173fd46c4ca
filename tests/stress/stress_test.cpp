// N processes of M threads trace, dump and fetch at once, while a reader
// process fetches every ring over and over.  Afterwards every ring walks
// cleanly, every surviving entry is intact, each writer's records appear in
// increasing order in every ring, no process hung, the lock is free, and the
// main buffer's counters agree with the appends that were made.
//
//   QTR_STRESS_PROCS, QTR_STRESS_THREADS, QTR_STRESS_MESSAGES (per thread)
//   size the run; the defaults keep it short for CI.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child.hpp"
#include "quavtrac.h"
#include "records.hpp"

namespace {
using namespace qtr_stress;

// What one thread does with sequence number s: a class-D record (private
// buffer only), a hex dump line, or a class-T record; each also goes to
// component buffer 98 or 99 or to neither.
enum class Kind { Private, Dump, Traced };
Kind kind_of(unsigned s) {
  if (s % 7 == 3) return Kind::Private;
  if (s % 16 == 5) return Kind::Dump;
  return Kind::Traced;
}
int component_of(unsigned s) { return s % 3 == 0 ? 0 : 98 + static_cast<int>(s % 2); }

// Main-buffer appends of one thread: every record but the class-D ones.
std::uint64_t main_appends_per_thread(unsigned messages) {
  std::uint64_t n = 0;
  for (unsigned s = 0; s < messages; ++s) n += kind_of(s) != Kind::Private ? 1u : 0u;
  return n;
}

struct Board {
  std::atomic<int> stop{0};
  std::atomic<std::uint64_t> fetches{0};
  std::atomic<std::uint64_t> fetched_lines{0};
  std::atomic<std::uint64_t> malformed{0};
};

// The thread's own lines through xtr_fetch_tid: intact and in order.
void check_own_lines(std::vector<char>& buf, std::uint64_t& bad) {
  std::uint32_t status = 9;
  if (xtr_fetch_tid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status) != 0 ||
      status != 0) {
    ++bad;
    return;
  }
  Checker checker;
  if (!check_fetched(buf.data(), buf.size(), checker).empty() || !checker.clean() ||
      checker.writers() != 1)
    ++bad;
}

void writer_thread(unsigned messages, std::uint64_t* bad) {
  std::vector<char> own(XTR_PRIVATE_BUFFER_SIZE + 8192);
  for (unsigned s = 0; s < messages; ++s) {
    const int comp = component_of(s);
    switch (kind_of(s)) {
      case Kind::Private: trace_record(comp, s, "STRESS D:"); break;
      case Kind::Dump: dump_record(comp, s); break;
      case Kind::Traced: trace_record(comp, s); break;
    }
    if (s % 997 == 500) check_own_lines(own, *bad);
  }
  check_own_lines(own, *bad);
}

void writer_process(int threads, unsigned messages) {
  std::vector<std::uint64_t> bad(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back(writer_thread, messages, &bad[static_cast<std::size_t>(t)]);
  for (std::thread& th : pool) th.join();
  for (std::uint64_t b : bad) EXPECT_EQ(b, 0u) << "a thread's own fetched lines were damaged";

  // The private buffer holds the newest records of every thread, intact.
  std::vector<char> buf(XTR_PRIVATE_BUFFER_SIZE + 8192);
  std::uint32_t status = 9;
  ASSERT_EQ(xtr_fetch_pid(buf.data(), static_cast<std::uint32_t>(buf.size()), &status), 0);
  Checker checker;
  EXPECT_EQ(check_fetched(buf.data(), buf.size(), checker), "");
  EXPECT_TRUE(checker.clean()) << checker.problems();
  EXPECT_GE(checker.writers(), 1u);
  EXPECT_LE(checker.writers(), static_cast<std::size_t>(threads));
}

// Fetches the main buffer and both component buffers in turn until stopped,
// checking every line of every fetch.
void reader_process(Board* board) {
  std::vector<char> buf(0x200000 + 0x10000);
  const auto size = static_cast<std::uint32_t>(buf.size());
  for (unsigned round = 0; board->stop.load() == 0; ++round) {
    std::uint32_t lines = 0, status = 9;
    int rc = 0;
    std::uint32_t used = size;  // the bytes the fetch zeroes and fills
    switch (round % 4) {
      case 0: rc = xtr_fetch(buf.data(), 1, used, &lines, &status); break;
      case 1: rc = xtr_fetch_pid_tid(buf.data(), used = 0x40000 + 0x8000, 0, 0, 98, &status); break;
      case 2: rc = xtr_fetch_pid_tid(buf.data(), used, 0, 0, 99, &status); break;
      case 3: rc = xtr_fetch_pid_tid(buf.data(), used = 0x8000, 0, 0, 0, &status); break;
    }
    Checker checker;
    const std::string problem = check_fetched(buf.data(), used, checker);
    if (rc != 0 || status != 0 || !problem.empty() || !checker.clean()) {
      board->malformed.fetch_add(1 + checker.malformed() + checker.disorder());
      ADD_FAILURE() << "fetch " << round % 4 << " rc " << rc << ": " << problem
                    << checker.problems();
    }
    board->fetches.fetch_add(1);
    board->fetched_lines.fetch_add(checker.records());
  }
}

TEST(Stress, ProcessesAndThreadsTraceDumpAndFetchAtOnce) {
  const int procs = static_cast<int>(env_long("QTR_STRESS_PROCS", 3));
  const int threads = static_cast<int>(env_long("QTR_STRESS_THREADS", 3));
  const auto messages = static_cast<unsigned>(env_long("QTR_STRESS_MESSAGES", 3000));
  // A writer that gives up on the lock would lose an entry and spoil the
  // count below; only a hang would make one wait this long.
  ::setenv("QUILM_TRACE_LOCK_TIMEOUT_MS", "120000", 1);
  std::uint32_t lines = 0, status = 0;
  char none[1];
  ASSERT_EQ(xtr_fetch(none, 0, 0, &lines, &status), 0);  // arms and creates the region
  xtr_hdr* const h = xtr_get_hdr();
  ASSERT_NE(h, nullptr);

  Board* board = shared_block<Board>();
  const pid_t reader = qtr_test::spawn([board] { reader_process(board); });
  ASSERT_GT(reader, 0);
  std::vector<pid_t> writers;
  for (int p = 0; p < procs; ++p) {
    writers.push_back(qtr_test::spawn([=] { writer_process(threads, messages); }));
    ASSERT_GT(writers.back(), 0);
  }
  const std::uint64_t total =
      static_cast<std::uint64_t>(procs) * static_cast<std::uint64_t>(threads) * messages;
  const int patience = 60 + static_cast<int>(total / 5000);  // a liveness bound only
  for (pid_t w : writers) EXPECT_EQ(qtr_test::wait_child(w, patience), 0) << "writer " << w;
  board->stop.store(1);
  EXPECT_EQ(qtr_test::wait_child(reader, 120), 0) << "reader";

  EXPECT_EQ(lock_value(h), 0) << "the lock is left held";
  ASSERT_EQ(xtr_lock_buf(), 0);  // nobody writes while the rings are checked
  std::size_t malformed = board->malformed.load();
  std::size_t live_main = 0;
  {
    SCOPED_TRACE("main buffer");
    Checker checker;
    EXPECT_EQ(walk(main_ring(h), checker), "");
    EXPECT_TRUE(checker.clean()) << checker.problems();
    EXPECT_GT(checker.records(), 0u);
    malformed += checker.malformed();
    live_main = checker.records();
  }
  for (int id : {98, 99}) {
    SCOPED_TRACE(id);
    Checker checker;
    EXPECT_EQ(walk(component_ring(h, id), checker), "");
    EXPECT_TRUE(checker.clean()) << checker.problems();
    EXPECT_GT(checker.records(), 0u);
    malformed += checker.malformed();
  }

  // Nobody reset newEntries: it counted every main-buffer append.  Nobody
  // read: readMark followed `begin`, and overrunCount counted each eviction
  // at it (every evicted entry, and at most one wrap marker per pass).
  const std::uint64_t appended = main_appends_per_thread(messages) *
                                 static_cast<std::uint64_t>(procs) *
                                 static_cast<std::uint64_t>(threads);
  EXPECT_EQ(h->newEntries, static_cast<std::uint32_t>(appended));
  EXPECT_EQ(h->readMark, h->begin);
  const std::uint64_t evicted = appended - live_main;
  const std::uint64_t passes = appended * (XTR_ENTRY_OVERHEAD + 400) / (XTR_BUFFER_SIZE - 600) + 2;
  EXPECT_GE(h->overrunCount, evicted);
  EXPECT_LE(h->overrunCount, evicted + passes);
  EXPECT_EQ(xtr_unlock_buf(), 0);
  EXPECT_EQ(lock_value(h), 0);

  figure("messages", total);
  figure("fetches", board->fetches.load());
  figure("fetched_lines", board->fetched_lines.load());
  figure("malformed", malformed);
  EXPECT_GT(board->fetches.load(), 0u);
}

}  // namespace
